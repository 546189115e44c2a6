import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { partnerAdd, partnerForgetPassword, partnerRemove, partnersExport, partnersImport, partnerUpdate } from '../../../commands.ts';
import {
  avatarHue,
  displayTitle,
  effectiveTab,
  groupsOf,
  idDisplay,
  relativeTime,
  systemKind,
  visiblePartners,
  type SystemKind,
} from '../../../logic/addressbook.ts';
import { isNineDigits } from '../../../logic/home.ts';
import { openDialog, saveDialog } from '../../../services.ts';
import type { PartnerChange, PartnerDto } from '../../../types.ts';

type Field = 'alias' | 'group' | 'note';

const BOOK_MENU = '#book';
const bookFilter = [{ name: 'Address book', extensions: ['json'] }];
const shortDate = (ms: number) => new Date(ms).toLocaleDateString(undefined, { dateStyle: 'short' });

const glyphs: Record<SystemKind, { label: string; path: string }> = {
  windows: { label: 'Windows', path: 'M3 5.5 10.5 4.5v7H3zM11.5 4.3 21 3v8.5h-9.5zM3 12.5h7.5v7L3 18.5zM11.5 12.5H21V21l-9.5-1.3z' },
  android: {
    label: 'Android',
    path: 'M6 9h12v8a1 1 0 0 1-1 1h-1v3h-2v-3h-4v3H8v-3H7a1 1 0 0 1-1-1zM6.5 8a5.5 5 0 0 1 11 0zM9.5 5.5a.8.8 0 1 0 0 .01zM14.5 5.5a.8.8 0 1 0 0 .01zM3 10h2v6H3zM19 10h2v6h-2zM8 2.5l1.5 2.2M16 2.5l-1.5 2.2',
  },
  mac: { label: 'Mac', path: 'M5 5h14a1 1 0 0 1 1 1v9H4V6a1 1 0 0 1 1-1zM2 16h20l-1 2.5a1 1 0 0 1-1 .5H4a1 1 0 0 1-1-.5z' },
  computer: { label: 'Computer', path: 'M3 4h18a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1zM10 17h4v2.5h3V21H7v-1.5h3z' },
};

function Avatar({ partner }: { partner: PartnerDto }) {
  const g = glyphs[systemKind(partner.os)];
  return (
    <span class="avatar" style={{ background: `hsl(${avatarHue(partner.id)}, 55%, 62%)` }}>
      <svg viewBox="0 0 24 24" width="24" height="24" role="img" aria-label={g.label}>
        <path d={g.path} fill="#ffffff" stroke="#ffffff" stroke-width="0.6" stroke-linejoin="round" />
      </svg>
    </span>
  );
}

function InlineEdit({
  partner,
  field,
  onSave,
  onClose,
}: {
  partner: PartnerDto;
  field: Field;
  onSave: (value: string) => void;
  onClose: () => void;
}) {
  const start = field === 'alias' ? partner.alias || partner.name : partner[field];
  const [value, setValue] = useState(start);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const placeholder = field === 'alias' ? partner.name : field === 'group' ? 'Group name (empty = none)' : 'Note';
  return (
    <form
      class="partner-rename"
      onSubmit={(e) => {
        e.preventDefault();
        onClose();
        onSave(value);
      }}
    >
      <input
        ref={input}
        value={value}
        placeholder={placeholder}
        aria-label={placeholder || 'Name'}
        maxLength={field === 'note' ? 500 : 60}
        list={field === 'group' ? 'partner-groups' : undefined}
        onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
        onBlur={(e) => {
          // Pressing "Save" is not leaving the field.
          const to = e.relatedTarget as HTMLElement | null;
          if (!to || !e.currentTarget.form?.contains(to)) onClose();
        }}
      />
      {/* Pressing Save keeps the focus in the field, so the edit is not dropped as left. */}
      <button type="submit" onMouseDown={(e) => e.preventDefault()}>
        Save
      </button>
    </form>
  );
}

/** The partner book on the home page. */
export function AddressBook({
  partners,
  onChange,
  online,
  onPick,
  busy,
  onError,
  onInfo,
  onWake,
}: {
  partners: PartnerDto[];
  onChange: (list: PartnerDto[]) => void;
  online: ReadonlySet<string> | null;
  onPick: (p: PartnerDto) => void;
  busy: boolean;
  onError: (text: string) => void;
  onInfo: (text: string) => void;
  onWake: (p: PartnerDto) => void;
}) {
  const [tabChosen, setTab] = useState('recent');
  const [search, setSearch] = useState('');
  const [onlineOnly, setOnlineOnly] = useState(false);
  const [menu, setMenu] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ id: string; field: Field } | null>(null);
  const [adding, setAdding] = useState(false);
  const [newId, setNewId] = useState('');
  const [newName, setNewName] = useState('');
  const [newGroup, setNewGroup] = useState('');
  const addField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (adding) addField.current?.focus();
  }, [adding]);

  const tab = effectiveTab(tabChosen, partners);
  // A group tab whose group has gone stays gone, even if a group of that name comes back.
  useEffect(() => {
    if (tab !== tabChosen) setTab(tab);
  }, [tab, tabChosen]);
  const groups = groupsOf(partners);
  const favorites = partners.filter((p) => p.favorite).length;
  const shown = visiblePartners(partners, { tab, search, onlineOnly }, online);
  const now = Date.now();

  // Any press outside the open menu and its button closes it.
  useEffect(() => {
    if (menu === null) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (!t?.closest(`[data-menu="${CSS.escape(menu)}"]`)) setMenu(null);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [menu]);

  const run = (p: Promise<PartnerDto[]>) => p.then(onChange, (err) => onError(errorText(err)));
  const act = (f: () => void) => {
    setMenu(null);
    f();
  };
  const update = (id: string, change: PartnerChange) => run(partnerUpdate(id, change));

  async function add(e: Event) {
    e.preventDefault();
    setMenu(null);
    try {
      onChange(await partnerAdd(newId, newName, newGroup));
      setAdding(false);
      setTab(newGroup.trim() || 'recent');
      setNewId('');
      setNewName('');
      setNewGroup('');
    } catch (err) {
      onError(errorText(err));
    }
  }

  async function exportBook() {
    setMenu(null);
    try {
      const path = await saveDialog({ title: 'Export address book', defaultPath: 'Tervalon address book.json', filters: bookFilter });
      if (!path) return;
      await partnersExport(path);
    } catch (err) {
      onError(errorText(err));
    }
  }

  async function importBook() {
    setMenu(null);
    try {
      const paths = await openDialog({ title: 'Import address book', multiple: false, filters: bookFilter });
      if (!paths || paths.length !== 1 || typeof paths[0] !== 'string') return;
      const [list, count] = await partnersImport(paths[0]);
      onChange(list);
      onInfo(count === 0 ? 'Everything in that file was already here' : `Imported ${count} computer(s)`);
    } catch (err) {
      onError(errorText(err));
    }
  }

  const tabButton = (key: string, label: string) => (
    <button
      type="button"
      role="tab"
      key={key}
      aria-selected={tab === key}
      class={tab === key ? 'tab on' : 'tab'}
      onClick={() => act(() => setTab(key))}
    >
      {label}
    </button>
  );

  return (
    <section class="card partners">
      <datalist id="partner-groups">
        {groups.map((g) => (
          <option key={g} value={g} />
        ))}
      </datalist>
      <div class="partners-head">
        <div class="partner-tabs" role="tablist" aria-label="Address book">
          {tabButton('recent', 'Recent')}
          {tabButton('favorites', favorites > 0 ? `★ Favorites (${favorites})` : '★ Favorites')}
          {groups.map((g) => tabButton(g, `${g} (${partners.filter((p) => p.group === g).length})`))}
        </div>
        <input
          type="search"
          class="partner-search"
          placeholder="Search name, ID or note"
          aria-label="Search name, ID or note"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
        {online !== null && (
          <label class="online-only">
            <input type="checkbox" checked={onlineOnly} onChange={(e) => setOnlineOnly(e.currentTarget.checked)} /> Online only
          </label>
        )}
        <button
          type="button"
          onClick={() =>
            act(() => {
              if (!adding) setNewGroup(tab === 'recent' || tab === 'favorites' ? '' : tab);
              setAdding(!adding);
            })
          }
        >
          + Add computer
        </button>
        <span class="menu-anchor" data-menu={BOOK_MENU}>
          <button
            type="button"
            class="ghost"
            aria-label="Address book options"
            aria-expanded={menu === BOOK_MENU}
            onClick={() => setMenu(menu === BOOK_MENU ? null : BOOK_MENU)}
          >
            ⋮
          </button>
          {menu === BOOK_MENU && (
            <div class="menu" role="menu">
              <button type="button" role="menuitem" disabled={partners.length === 0} onClick={exportBook}>
                Export address book…
              </button>
              <button type="button" role="menuitem" onClick={importBook}>
                Import address book…
              </button>
            </div>
          )}
        </span>
      </div>
      {adding && (
        <form class="partner-add" onSubmit={add}>
          <input
            class="mono"
            required
            placeholder="ID, e.g. 123 456 789"
            aria-label="ID"
            value={newId}
            ref={addField}
            onInput={(e) => setNewId(e.currentTarget.value)}
          />
          <input placeholder="Name (optional)" aria-label="Name" value={newName} onInput={(e) => setNewName(e.currentTarget.value)} />
          <input
            placeholder="Group (optional)"
            aria-label="Group"
            list="partner-groups"
            value={newGroup}
            onInput={(e) => setNewGroup(e.currentTarget.value)}
          />
          <button type="submit">Add</button>
        </form>
      )}
      {partners.length === 0 && !adding && (
        <p class="muted hint">Computers you connect to appear here. You can also add one by its ID.</p>
      )}
      {partners.length > 0 && shown.length === 0 && (
        <p class="muted hint">
          {tab === 'favorites' && search === '' && !onlineOnly
            ? 'No favorites yet — use ⋮ › Add to favorites on a computer.'
            : 'Nothing matches.'}
        </p>
      )}
      <div class="partner-grid">
        {shown.map((p) => {
          const title = displayTitle(p);
          const isOnline = online?.has(p.id) ?? false;
          const edit = editing?.id === p.id ? editing.field : null;
          return (
            <div class="partner" key={p.id}>
              {edit ? (
                <InlineEdit
                  partner={p}
                  field={edit}
                  onClose={() => setEditing(null)}
                  onSave={(value) => update(p.id, { [edit]: value })}
                />
              ) : (
                <button
                  type="button"
                  class="partner-main"
                  disabled={busy}
                  title={p.note ? `${title} — ${p.note}` : `Connect to ${title}`}
                  onClick={() => act(() => onPick(p))}
                >
                  <Avatar partner={p} />
                  <span class="partner-lines">
                    <span class="partner-title">
                      {online !== null && isNineDigits(p.id) && (
                        <span class={isOnline ? 'presence online' : 'presence offline'} title={isOnline ? 'Online' : 'Offline'} />
                      )}
                      <strong>{title}</strong>
                      {p.favorite && (
                        <span class="star" aria-label="Favorite">
                          ★
                        </span>
                      )}
                    </span>
                    <span class="small mono">
                      {idDisplay(p.id)}
                      {p.alias && p.name ? ` · ${p.name}` : ''}
                    </span>
                    <span class="small muted">
                      {relativeTime(p.lastConnectedMs, now, shortDate)}
                      {p.group && tab !== p.group ? ` · ${p.group}` : ''}
                      {p.hasPassword && <span title="Password saved — connects with one click"> · 🔑</span>}
                    </span>
                    {p.note && <span class="small muted note">{p.note}</span>}
                  </span>
                </button>
              )}
              <span class="menu-anchor" data-menu={p.id}>
                <button
                  type="button"
                  class="ghost"
                  aria-label="More"
                  aria-expanded={menu === p.id}
                  onClick={() => setMenu(menu === p.id ? null : p.id)}
                >
                  ⋮
                </button>
                {menu === p.id && (
                  <div class="menu" role="menu">
                    <button type="button" role="menuitem" onClick={() => act(() => onPick(p))}>
                      Connect
                    </button>
                    {p.canWake && !isOnline && (
                      <button
                        type="button"
                        role="menuitem"
                        title="Works from the same network, if wake-on-LAN is on there"
                        onClick={() => act(() => onWake(p))}
                      >
                        Wake up & connect
                      </button>
                    )}
                    <button type="button" role="menuitem" onClick={() => act(() => setEditing({ id: p.id, field: 'alias' }))}>
                      Rename…
                    </button>
                    <button type="button" role="menuitem" onClick={() => act(() => setEditing({ id: p.id, field: 'group' }))}>
                      {p.group ? 'Change group…' : 'Add to group…'}
                    </button>
                    <button type="button" role="menuitem" onClick={() => act(() => setEditing({ id: p.id, field: 'note' }))}>
                      {p.note ? 'Edit note…' : 'Add note…'}
                    </button>
                    <button type="button" role="menuitem" onClick={() => act(() => update(p.id, { favorite: !p.favorite }))}>
                      {p.favorite ? 'Remove from favorites' : 'Add to favorites'}
                    </button>
                    {p.hasPassword && (
                      <button type="button" role="menuitem" onClick={() => act(() => run(partnerForgetPassword(p.id)))}>
                        Forget saved password
                      </button>
                    )}
                    <button type="button" role="menuitem" class="error-text" onClick={() => act(() => run(partnerRemove(p.id)))}>
                      Remove from list
                    </button>
                  </div>
                )}
              </span>
            </div>
          );
        })}
      </div>
    </section>
  );
}
