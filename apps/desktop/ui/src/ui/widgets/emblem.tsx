// The emblem: two red angular shapes, one the other turned half a turn, around a circle.
export function Emblem({ centre, size, class: cls }: { centre: 'dark' | 'white'; size: number; class?: string }) {
  return (
    <svg class={cls} viewBox="0 0 640 640" width={size} height={size} aria-hidden="true" focusable="false">
      <path fill="#E61326" d="M96 360V176l80-80h264l-64 64H204l-44 44v156z" />
      <path fill="#E61326" d="M544 280v184l-80 80H200l64-64h172l44-44V280z" />
      <circle cx="320" cy="320" r="104" fill={centre === 'dark' ? '#231F20' : '#FFFFFF'} />
    </svg>
  );
}
