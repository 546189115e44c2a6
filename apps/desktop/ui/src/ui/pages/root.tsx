import { PrivacyPage } from './privacy.tsx';
import { Workspace } from './workspace.tsx';

/** The fragment is read once: "#privacy" is the privacy screen, anything else the application. */
export function Root({ fragment }: { fragment: string }) {
  return fragment === '#privacy' ? <PrivacyPage /> : <Workspace />;
}
