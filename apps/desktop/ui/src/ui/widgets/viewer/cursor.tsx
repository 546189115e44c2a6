import type { Ref } from 'preact';

/** The partner's pointer, drawn over the picture; placed by the viewer, never takes input. */
export function RemoteCursor({ box }: { box: Ref<HTMLDivElement> }) {
  return (
    <div class="remote-cursor" ref={box} hidden aria-hidden="true">
      <svg width="22" height="22" viewBox="0 0 22 22">
        <path
          d="M2 1 L2 18 L6.5 13.8 L9.6 20.5 L12.6 19.1 L9.5 12.5 L15.5 12.5 Z"
          fill="#ffffff"
          stroke="#000000"
          stroke-width="1.3"
          stroke-linejoin="round"
        />
      </svg>
    </div>
  );
}
