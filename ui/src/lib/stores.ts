// The interface's stores: preferences and view state saved in local storage, and the ones that
// live as long as the page.
import { create } from "zustand";
import { createSaved } from "./storage";
import { invoke, isDesktopApp } from "./ipc";

const shortId = () => Math.random().toString(36).slice(2, 10);
const uuid = () =>
  typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${shortId()}-${Date.now().toString(36)}`;

export const MIN_TEXT_PREVIEW_SIZE_MB = 1;
export const MAX_TEXT_PREVIEW_SIZE_MB = 100;
export const MIN_BANDWIDTH_KIB = 64;
export const MAX_BANDWIDTH_KIB = 1_048_576;
export const MAX_PARTS_PER_UPLOAD = 16;

/** True for 0 (unlimited) or a whole number of KiB/s within the allowed range. */
export function validBandwidthKiB(v: number): boolean {
  return Number.isInteger(v) && (v === 0 || (v >= MIN_BANDWIDTH_KIB && v <= MAX_BANDWIDTH_KIB));
}

export interface SettingsState {
  defaultRegion: string;
  maxConcurrentTransfers: number;
  transferBandwidthKiB: number;
  partsPerUpload: number;
  maxTextPreviewSizeMb: number;
  autoRefreshOnFocus: boolean;
  setDefaultRegion: (v: string) => void;
  setMaxConcurrentTransfers: (v: number) => void;
  setTransferBandwidthKiB: (v: number) => void;
  setPartsPerUpload: (v: number) => void;
  setMaxTextPreviewSizeMb: (v: number) => void;
  setAutoRefreshOnFocus: (v: boolean) => void;
}

const dataFields = <S extends object>(s: S): Partial<S> =>
  Object.fromEntries(Object.entries(s).filter(([, v]) => typeof v !== "function")) as Partial<S>;

export const useSettingsStore = createSaved<SettingsState>(
  (set) => ({
    defaultRegion: "us-east-1",
    maxConcurrentTransfers: 5,
    transferBandwidthKiB: 0,
    partsPerUpload: 4,
    maxTextPreviewSizeMb: 2,
    autoRefreshOnFocus: false,
    setDefaultRegion: (defaultRegion) => set({ defaultRegion }),
    setMaxConcurrentTransfers: (maxConcurrentTransfers) => set({ maxConcurrentTransfers }),
    setTransferBandwidthKiB: (v) => {
      if (validBandwidthKiB(v)) set({ transferBandwidthKiB: v });
    },
    setPartsPerUpload: (v) => {
      if (Number.isInteger(v) && v >= 1 && v <= MAX_PARTS_PER_UPLOAD) set({ partsPerUpload: v });
    },
    setMaxTextPreviewSizeMb: (v) => {
      if (!Number.isFinite(v)) return;
      set({ maxTextPreviewSizeMb: Math.min(MAX_TEXT_PREVIEW_SIZE_MB, Math.max(MIN_TEXT_PREVIEW_SIZE_MB, Math.round(v))) });
    },
    setAutoRefreshOnFocus: (autoRefreshOnFocus) => set({ autoRefreshOnFocus }),
  }),
  { key: "quelt-data-settings", version: 0, pick: dataFields },
);

export type ThemeMode = "light" | "dark" | "system";
export interface Tab {
  id: string;
  title: string;
  path: string;
  icon: string;
}
export const HOME_TAB: Tab = { id: "home", title: "Explorer", path: "/", icon: "cloud" };

export interface AppState {
  themeMode: ThemeMode;
  sidebarOpen: boolean;
  sidebarWidth: number;
  tabs: Tab[];
  activeTabId: string | null;
  discoveredRegions: Record<string, string>;
  setThemeMode: (m: ThemeMode) => void;
  toggleSidebar: () => void;
  setSidebarOpen: (open: boolean) => void;
  setSidebarWidth: (w: number) => void;
  setDiscoveredRegion: (bucket: string, region: string) => void;
  clearDiscoveredRegions: () => void;
  addTab: (tab: Omit<Tab, "id">) => void;
  removeTab: (id: string) => void;
  setActiveTab: (id: string | null) => void;
  updateTab: (id: string, changes: Partial<Tab>) => void;
  resetApp: () => void;
}

export const useAppStore = createSaved<AppState>(
  (set, get) => ({
    themeMode: "system",
    sidebarOpen: true,
    sidebarWidth: 280,
    tabs: [HOME_TAB],
    activeTabId: "home",
    discoveredRegions: {},
    setThemeMode: (themeMode) => set({ themeMode }),
    toggleSidebar: () => set({ sidebarOpen: !get().sidebarOpen }),
    setSidebarOpen: (sidebarOpen) => set({ sidebarOpen }),
    setSidebarWidth: (sidebarWidth) => set({ sidebarWidth }),
    setDiscoveredRegion: (bucket, region) => set({ discoveredRegions: { ...get().discoveredRegions, [bucket]: region } }),
    clearDiscoveredRegions: () => set({ discoveredRegions: {} }),
    addTab: (tab) => {
      const existing = get().tabs.find((t) => t.path === tab.path);
      if (existing) {
        set({ activeTabId: existing.id });
        return;
      }
      const added: Tab = { ...tab, title: tab.path.includes("view=discovery") ? "Buckets" : tab.title, id: uuid() };
      set({ tabs: [...get().tabs, added], activeTabId: added.id });
    },
    removeTab: (id) => {
      const tabs = get().tabs.filter((t) => t.id !== id);
      const activeTabId = get().activeTabId === id ? (tabs[tabs.length - 1]?.id ?? null) : get().activeTabId;
      set({ tabs, activeTabId });
    },
    setActiveTab: (activeTabId) => set({ activeTabId }),
    updateTab: (id, changes) => set({ tabs: get().tabs.map((t) => (t.id === id ? { ...t, ...changes } : t)) }),
    resetApp: () => set({ tabs: [HOME_TAB], activeTabId: "home", discoveredRegions: {} }),
  }),
  { key: "quelt-data-app-v2", version: 0, pick: dataFields },
);

export interface HistoryItem {
  key: string;
  name: string;
  bucket: string;
  region: string;
  profileId: string;
  isFolder: boolean;
  timestamp?: number;
}
interface PathEntry {
  path: string;
  profileId?: string;
}
const sameItem = (a: HistoryItem, b: HistoryItem) =>
  a.key === b.key && a.bucket === b.bucket && a.region === b.region && a.profileId === b.profileId;
const matches = (i: HistoryItem, key: string, bucket?: string, profileId?: string) =>
  i.key === key && (bucket === undefined || i.bucket === bucket) && (profileId === undefined || i.profileId === profileId);

export interface HistoryState {
  recentPaths: string[];
  recentPathEntries: PathEntry[];
  recentItems: HistoryItem[];
  favorites: HistoryItem[];
  addPath: (path: string, profileId?: string) => void;
  addRecent: (item: HistoryItem) => void;
  addFavorite: (item: HistoryItem) => void;
  removeFavorite: (key: string, bucket?: string, profileId?: string) => void;
  isFavorite: (key: string, bucket?: string, profileId?: string) => boolean;
  clearFavorites: (profileId?: string) => void;
  clearRecent: (profileId?: string) => void;
  clearHistory: (profileId?: string) => void;
}

export const useHistoryStore = createSaved<HistoryState>(
  (set, get) => ({
    recentPaths: [],
    recentPathEntries: [],
    recentItems: [],
    favorites: [],
    addPath: (path, profileId) =>
      set({
        recentPathEntries: [{ path, profileId }, ...get().recentPathEntries.filter((e) => !(e.path === path && e.profileId === profileId))].slice(0, 20),
        recentPaths: [path, ...get().recentPaths.filter((p) => p !== path)].slice(0, 20),
      }),
    addRecent: (item) =>
      set({ recentItems: [{ ...item, timestamp: Date.now() }, ...get().recentItems.filter((i) => !sameItem(i, item))].slice(0, 50) }),
    addFavorite: (item) => {
      if (!get().favorites.some((i) => sameItem(i, item))) set({ favorites: [...get().favorites, item] });
    },
    removeFavorite: (key, bucket, profileId) => set({ favorites: get().favorites.filter((i) => !matches(i, key, bucket, profileId)) }),
    isFavorite: (key, bucket, profileId) => get().favorites.some((i) => matches(i, key, bucket, profileId)),
    clearFavorites: (profileId) => set({ favorites: profileId === undefined ? [] : get().favorites.filter((i) => i.profileId !== profileId) }),
    clearRecent: (profileId) => set({ recentItems: profileId === undefined ? [] : get().recentItems.filter((i) => i.profileId !== profileId) }),
    clearHistory: (profileId) =>
      profileId === undefined
        ? set({ recentPaths: [], recentPathEntries: [], recentItems: [] })
        : set({
            recentPathEntries: get().recentPathEntries.filter((e) => e.profileId !== profileId),
            recentItems: get().recentItems.filter((i) => i.profileId !== profileId),
          }),
  }),
  {
    key: "quelt-data-history",
    version: 0,
    pick: dataFields,
    merge: (saved) => {
      const fields: Partial<HistoryState> = {};
      if (Array.isArray(saved.recentPaths)) fields.recentPaths = saved.recentPaths as string[];
      if (Array.isArray(saved.recentItems)) fields.recentItems = saved.recentItems as HistoryItem[];
      if (Array.isArray(saved.favorites)) fields.favorites = saved.favorites as HistoryItem[];
      fields.recentPathEntries = Array.isArray(saved.recentPathEntries)
        ? (saved.recentPathEntries as PathEntry[])
        : Array.isArray(saved.recentPaths)
          ? (saved.recentPaths as string[]).map((path) => ({ path }))
          : [];
      return fields;
    },
  },
);

export interface ClipboardItem {
  profileId: string;
  [k: string]: unknown;
}
export interface ClipboardState {
  items: ClipboardItem[];
  mode: "copy" | "move";
  copy: (items: ClipboardItem[]) => void;
  cut: (items: ClipboardItem[]) => void;
  clear: () => void;
}
export const useClipboardStore = createSaved<ClipboardState>(
  (set) => ({
    items: [],
    mode: "copy",
    copy: (items) => set({ items, mode: "copy" }),
    cut: (items) => set({ items, mode: "move" }),
    clear: () => set({ items: [], mode: "copy" }),
  }),
  { key: "quelt-data-clipboard", version: 1, pick: dataFields, migrate: () => ({ items: [], mode: "copy" }) },
);

/** A storage profile as the back end keeps it. */
export interface Profile {
  id: string;
  name: string;
  credential_type: { type: string; endpoint_url?: string; access_key_id?: string; secret_access_key?: string; profile_name?: string };
  region: string | null;
  is_default?: boolean;
  path_style?: boolean | null;
  public_urls?: { base_url?: string | null; include_bucket?: boolean; bucket_overrides?: Record<string, string> } | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface ProfileState {
  profiles: Profile[];
  lockedProfileIds: string[];
  activeProfileId: string | null;
  setProfiles: (p: Profile[]) => void;
  setLockedProfileIds: (ids: string[]) => void;
  addProfile: (p: Profile) => void;
  updateProfile: (id: string, p: Profile) => void;
  setActiveProfileId: (id: string | null) => void;
}
export const useProfileStore = create<ProfileState>()((set, get) => ({
  profiles: [],
  lockedProfileIds: [],
  activeProfileId: null,
  setProfiles: (profiles) => set({ profiles }),
  setLockedProfileIds: (lockedProfileIds) => set({ lockedProfileIds }),
  addProfile: (p) => set({ profiles: [...get().profiles, p] }),
  updateProfile: (id, p) => set({ profiles: get().profiles.map((x) => (x.id === id ? p : x)) }),
  setActiveProfileId: (id) => {
    const clip = useClipboardStore.getState();
    // Cut items of another profile cannot be moved once it is no longer active.
    if (!id || (clip.mode === "move" && clip.items.some((i) => i.profileId !== id))) clip.clear();
    set({ activeProfileId: id });
  },
}));

export const useProfileDialogStore = create<{ open: boolean; show: () => void; hide: () => void }>()((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
}));

export type ToastType = "success" | "error" | "warning" | "info";
export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  details?: string;
  action?: { label: string; onClick: () => void };
  autoHide: boolean;
  duration: number;
}
export const useToastStore = create<{
  toasts: Toast[];
  addToast: (t: Omit<Toast, "id" | "autoHide" | "duration"> & Partial<Pick<Toast, "autoHide" | "duration">>) => string;
  removeToast: (id: string) => void;
}>()((set, get) => ({
  toasts: [],
  addToast: (t) => {
    const id = shortId();
    set({ toasts: [...get().toasts, { autoHide: t.type !== "error", duration: 5000, ...t, id }] });
    return id;
  },
  removeToast: (id) => set({ toasts: get().toasts.filter((t) => t.id !== id) }),
}));
const toastOf =
  (type: ToastType) =>
  (message: string, details?: string, action?: Toast["action"]) =>
    useToastStore.getState().addToast({ type, message, details, action, ...(type === "error" ? { autoHide: false } : {}) });
export const toast = { success: toastOf("success"), error: toastOf("error"), warning: toastOf("warning"), info: toastOf("info") };

export interface LogEntry {
  id: string;
  timestamp: number;
  type: "success" | "error";
  message: string;
  details?: string;
}
export const MAX_MONITOR_LOGS = 100;
export const useMonitorStore = create<{
  logs: LogEntry[];
  metrics: { totalRequests: number; failedRequests: number; lastRequestTime: number | null };
  addLog: (type: LogEntry["type"], message: string, details?: string) => void;
  incrementRequests: () => void;
  incrementFailures: () => void;
  clearLogs: () => void;
}>()((set, get) => ({
  logs: [],
  metrics: { totalRequests: 0, failedRequests: 0, lastRequestTime: null },
  addLog: (type, message, details) =>
    set({ logs: [{ id: shortId(), timestamp: Date.now(), type, message, details }, ...get().logs].slice(0, MAX_MONITOR_LOGS) }),
  incrementRequests: () => set({ metrics: { ...get().metrics, totalRequests: get().metrics.totalRequests + 1, lastRequestTime: Date.now() } }),
  incrementFailures: () => set({ metrics: { ...get().metrics, failedRequests: get().metrics.failedRequests + 1 } }),
  clearLogs: () => set({ logs: [], metrics: { totalRequests: 0, failedRequests: 0, lastRequestTime: null } }),
}));

export const useRevealStore = create<{
  target: { profileId: string; bucket: string; key: string; expiresAt: number } | null;
  reveal: (t: { profileId: string; bucket: string; key: string }) => void;
  clear: () => void;
}>()((set) => ({
  target: null,
  reveal: (t) => set({ target: { ...t, expiresAt: Date.now() + 30_000 } }),
  clear: () => set({ target: null }),
}));

/** The updater's view as the back end reports it. */
export interface UpdateStatus {
  current_version?: string;
  phase?: { state: string; version?: string; downloaded?: number; total?: number | null; message?: string };
  manual?: string | null;
  last_checked?: number | null;
  install_when_idle?: boolean;
  settings?: { automatic: boolean; install_in_background: boolean };
  [k: string]: unknown;
}
export const useUpdateStore = create<{
  view: UpdateStatus | null;
  laterFor: string | null;
  confirm: { backups: number; transfers: number } | null;
  setView: (v: UpdateStatus | null) => void;
  later: (v: string) => void;
  setConfirm: (c: { backups: number; transfers: number } | null) => void;
}>()((set) => ({
  view: null,
  laterFor: null,
  confirm: null,
  setView: (view) => set({ view }),
  later: (laterFor) => set({ laterFor }),
  setConfirm: (confirm) => set({ confirm }),
}));

/** The updater's commands, straight through the shell (no profile id, not counted). */
export const updateApi = {
  status: () => invoke<UpdateStatus>("update_status"),
  check: () => invoke<UpdateStatus>("update_check"),
  install: () => invoke<UpdateStatus>("update_install"),
  installWhenIdle: (enabled: boolean) => invoke<UpdateStatus>("update_install_when_idle", { enabled }),
  busy: () => invoke<{ backups: number; transfers: number }>("update_busy"),
  saveSettings: (settings: unknown) => invoke<UpdateStatus>("update_save_settings", { settings }),
  dismissInstalled: () => invoke<UpdateStatus>("update_dismiss_installed"),
};

export async function restartToUpdate(): Promise<void> {
  const busy = await updateApi.busy();
  if (busy.backups + busy.transfers > 0) useUpdateStore.getState().setConfirm(busy);
  else useUpdateStore.getState().setView(await updateApi.install());
}

export function downloadPercent(phase: UpdateStatus["phase"] | undefined | null): number | null {
  if (!phase || phase.state !== "downloading" || !phase.total) return null;
  return Math.min(100, Math.floor(((phase.downloaded ?? 0) / phase.total) * 100));
}

export function notesFor(notes: string | null | undefined, language: string): string | null {
  const text = (notes ?? "").trim();
  if (text === "") return null;
  if (!text.startsWith("{")) return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return text;
  const map = parsed as Record<string, unknown>;
  const pick = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);
  return pick(map[language]) ?? pick(map.en) ?? Object.values(map).map(pick).find((v) => v !== null) ?? null;
}

declare const __QUELT_SERVER_IMAGES__: boolean;
/**
 * The server-image switch: the sources that back up whole servers stay hidden in this version.
 * Fixed when the interface is built (off in the product's build; the test page's build turns
 * it on).
 */
export const serverImagesShown = (): boolean => __QUELT_SERVER_IMAGES__;
export { isDesktopApp };
