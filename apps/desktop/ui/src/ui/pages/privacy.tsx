import { Emblem } from '../widgets/emblem.tsx';

/** Shown by the privacy windows over the host's screens; it talks to nothing. */
export function PrivacyPage() {
  return (
    <main class="privacy">
      <Emblem centre="white" size={56} />
      <h1>This computer is being worked on remotely</h1>
      <p>The keyboard and mouse here are paused until the session ends.</p>
      <p class="privacy-hint">To take back control, press Esc three times.</p>
    </main>
  );
}
