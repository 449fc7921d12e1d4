// Local storage under the "quelt-data-" prefix, with a read fallback to the older
// "quelt-s3-client-" prefix; a write under the current key deletes the legacy one.
import { create, type StoreApi, type UseBoundStore } from "zustand";

export const CURRENT_PREFIX = "quelt-data-";
export const LEGACY_PREFIX = "quelt-s3-client-";

/** The legacy key of a current key, or null for keys without the current prefix. */
export function legacyKey(key: string): string | null {
  return key.startsWith(CURRENT_PREFIX) ? LEGACY_PREFIX + key.slice(CURRENT_PREFIX.length) : null;
}

function local(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Get, set and remove by key, with the legacy-key rules above. */
export const browserStorage = {
  get(key: string): string | null {
    const s = local();
    if (!s) return null;
    const value = s.getItem(key);
    if (value !== null) return value;
    const legacy = legacyKey(key);
    return legacy ? s.getItem(legacy) : null;
  },
  set(key: string, value: string): void {
    const s = local();
    if (!s) throw new Error("Local storage is not available");
    s.setItem(key, value);
    const legacy = legacyKey(key);
    if (legacy) s.removeItem(legacy);
  },
  remove(key: string): void {
    const s = local();
    if (!s) return;
    s.removeItem(key);
    const legacy = legacyKey(key);
    if (legacy) s.removeItem(legacy);
  },
};

/** How a saved store reads and writes its record. */
export interface SavedOptions<S> {
  key: string;
  version: number;
  /** The fields that are saved; functions are never saved. */
  pick: (state: S) => Partial<S>;
  /** Turns a record of another version into fields; without it such a record is refused. */
  migrate?: (saved: unknown, version: number) => Partial<S>;
  /** Merges the saved fields over the current state; field by field by default. */
  merge?: (saved: Record<string, unknown>, current: S) => Partial<S>;
}

/** Reads the record of a saved store: the fields to lay over the defaults, and whether to write back. */
export function readRecord<S>(options: SavedOptions<S>, current: S): { fields: Partial<S>; writeBack: boolean } {
  let text: string | null;
  try {
    text = browserStorage.get(options.key);
  } catch {
    return { fields: {}, writeBack: false };
  }
  if (text === null) return { fields: {}, writeBack: false };
  let record: unknown;
  try {
    record = JSON.parse(text);
  } catch {
    return { fields: {}, writeBack: false };
  }
  if (typeof record !== "object" || record === null) return { fields: {}, writeBack: false };
  const { state, version } = record as { state?: unknown; version?: unknown };
  if (typeof version === "number" && version !== options.version) {
    if (options.migrate) return { fields: options.migrate(state, version), writeBack: true };
    console.error(`State of ${options.key} was saved with version ${version}, and no migration exists`);
    return { fields: {}, writeBack: false };
  }
  if (typeof state !== "object" || state === null) return { fields: {}, writeBack: false };
  const saved = state as Record<string, unknown>;
  if (options.merge) return { fields: options.merge(saved, current), writeBack: false };
  const fields: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(saved)) if (k in (current as object) && typeof v !== "function") fields[k] = v;
  return { fields: fields as Partial<S>, writeBack: false };
}

function writeRecord<S>(options: SavedOptions<S>, state: S): void {
  try {
    browserStorage.set(options.key, JSON.stringify({ state: options.pick(state), version: options.version }));
  } catch (e) {
    console.warn(`Could not save ${options.key}:`, e);
  }
}

/** A zustand store that loads its record at creation and rewrites it whole after every change. */
export function createSaved<S extends object>(
  initializer: (set: StoreApi<S>["setState"], get: () => S) => S,
  options: SavedOptions<S>,
): UseBoundStore<StoreApi<S>> {
  const store = create<S>()((set, get) => initializer(set, get));
  const { fields, writeBack } = readRecord(options, store.getState());
  if (Object.keys(fields).length > 0) store.setState(fields);
  if (writeBack) writeRecord(options, store.getState());
  store.subscribe((state) => writeRecord(options, state));
  return store;
}
