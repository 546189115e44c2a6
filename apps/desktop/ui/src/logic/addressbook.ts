// What the address book lists and how it labels a partner; free of the page.
import { formatDeviceId } from './format.ts';
import { isNineDigits } from './home.ts';
import type { PartnerDto } from '../types.ts';

/** "recent", "favorites" or a group's name. */
export type BookTab = string;

export function groupsOf(partners: readonly PartnerDto[]): string[] {
  return [...new Set(partners.map((p) => p.group).filter((g) => g !== ''))].sort((a, b) => a.localeCompare(b));
}

/** A nine-digit ID in groups of three; any other ID as it is. */
export const idDisplay = (id: string) => (isNineDigits(id) ? formatDeviceId(id) : id);

export const displayTitle = (p: PartnerDto) => p.alias || p.name || idDisplay(p.id);

const squash = (text: string) => text.toLowerCase().replace(/\s/g, '');

export function matchesSearch(p: PartnerDto, search: string): boolean {
  const q = squash(search.trim());
  if (q === '') return true;
  if (p.id.includes(q)) return true;
  return [p.name, p.alias, p.note, p.group].some((f) => squash(f).includes(q));
}

/** The tab to show: a group tab whose group has gone falls back to "recent". */
export function effectiveTab(tab: BookTab, partners: readonly PartnerDto[]): BookTab {
  if (tab === 'recent' || tab === 'favorites') return tab;
  return partners.some((p) => p.group === tab) ? tab : 'recent';
}

export function inTab(p: PartnerDto, tab: BookTab): boolean {
  if (tab === 'recent') return p.lastConnectedMs > 0 || p.group === '';
  if (tab === 'favorites') return p.favorite;
  return p.group === tab;
}

export interface BookView {
  tab: BookTab;
  search: string;
  onlineOnly: boolean;
}

/** The partners the card lists, in the book's order. */
export function visiblePartners(partners: readonly PartnerDto[], view: BookView, online: ReadonlySet<string> | null): PartnerDto[] {
  const tab = effectiveTab(view.tab, partners);
  return partners.filter(
    (p) => inTab(p, tab) && (!view.onlineOnly || (online?.has(p.id) ?? false)) && matchesSearch(p, view.search),
  );
}

/** How long ago a partner last connected, as the card says it. */
export function relativeTime(lastMs: number, nowMs: number, shortDate: (ms: number) => string): string {
  if (lastMs <= 0) return 'Not connected yet';
  const t = Math.max(0, Math.floor((nowMs - lastMs) / 1000));
  if (t < 60) return 'just now';
  if (t < 3600) return `${Math.floor(t / 60)} min ago`;
  if (t < 86400) return `${Math.floor(t / 3600)} h ago`;
  const days = Math.floor(t / 86400);
  if (days === 1) return 'yesterday';
  if (days < 30) return `${days} days ago`;
  return shortDate(lastMs);
}

/** The avatar's hue: a 32-bit string hash of the ID, mod 360. */
export function avatarHue(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return h % 360;
}

export type SystemKind = 'windows' | 'android' | 'mac' | 'computer';

export function systemKind(os: string): SystemKind {
  const s = os.toLowerCase();
  if (s.includes('windows')) return 'windows';
  if (s.includes('android')) return 'android';
  if (s.includes('mac') || s.includes('darwin')) return 'mac';
  return 'computer';
}
