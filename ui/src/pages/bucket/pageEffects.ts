// What the bucket page does beside its own rows: a listing error told once, the editor's code
// fetched while idle, a target other pages asked to show, a refresh after uploads into the bucket
// finish, and the clipboard and delete keys on the window.
import { useEffect, useRef } from "react";
import { t as tNow } from "../../lib/i18n";
import { toast, useRevealStore } from "../../lib/stores";
import { folderOf, useTransferStore } from "../../lib/transfers";
import { lastSegment, type ObjectEntry } from "./listing";
import { preloadEditor } from "./preview/PreviewDialog";

const UPLOAD_REFRESH_DELAY_MS = 2_000;

/** A listing error is told once. */
export function useListingErrorToast(error: string | null) {
  const toldError = useRef<string | null>(null);
  useEffect(() => {
    if (error && toldError.current !== error) toast.error(error || tNow("Failed to load objects"));
    toldError.current = error;
  }, [error]);
}

/** Editor code is fetched while the browser is idle. */
export function useEditorPreload() {
  useEffect(() => {
    const run = () => void preloadEditor();
    const w = window as Window;
    if (typeof w.requestIdleCallback === "function") {
      const id = w.requestIdleCallback(run, { timeout: 1000 });
      return () => w.cancelIdleCallback(id);
    }
    const id = w.setTimeout(run, 1500);
    return () => w.clearTimeout(id);
  }, []);
}

interface LoadedFolder {
  bucket: string;
  profileId: string | null | undefined;
  prefix: string;
  objects: ObjectEntry[] | null;
  loading: boolean;
  hasMore: boolean;
}

/** Selects and focuses the object another page asked to reveal, once this folder's rows hold it. */
export function useRevealTarget(folder: LoadedFolder, reveal: (key: string) => void) {
  const revealTarget = useRevealStore((s) => s.target);
  const { bucket, profileId, prefix, objects, loading, hasMore } = folder;
  const revealRef = useRef(reveal);
  revealRef.current = reveal;
  useEffect(() => {
    if (!revealTarget || !objects || loading) return;
    if (revealTarget.expiresAt < Date.now()) return useRevealStore.getState().clear();
    if (revealTarget.bucket !== bucket || revealTarget.profileId !== profileId || folderOf(revealTarget.key) !== prefix) return;
    if (objects.some((o) => o.key === revealTarget.key)) {
      useRevealStore.getState().clear();
      revealRef.current(revealTarget.key);
    } else if (!hasMore) {
      useRevealStore.getState().clear();
      toast.warning(tNow("{name} is not in this folder", { name: lastSegment(revealTarget.key) }), tNow("It may have been moved, renamed or deleted since."));
    }
  }, [revealTarget, objects, loading, hasMore, bucket, profileId, prefix]);
}

/** Finished uploads into this bucket refresh the listing once things settle. */
export function useRefreshAfterUploads(bucket: string, refresh: () => Promise<unknown>) {
  useEffect(() => {
    let known = new Map<string, string>();
    let timer: number | undefined;
    const take = (jobs: ReturnType<typeof useTransferStore.getState>["jobs"]) => {
      const next = new Map<string, string>();
      let finished = false;
      for (const j of jobs) {
        if (j.transfer_type !== "Upload" || j.bucket !== bucket) continue;
        const status = JSON.stringify(j.status);
        next.set(j.id, status);
        const before = known.get(j.id);
        if (before !== undefined && before !== status && j.status === "Completed") finished = true;
      }
      known = next;
      if (finished) {
        window.clearTimeout(timer);
        timer = window.setTimeout(() => void refresh(), UPLOAD_REFRESH_DELAY_MS);
      }
    };
    take(useTransferStore.getState().jobs);
    const unsubscribe = useTransferStore.subscribe((s) => take(s.jobs));
    return () => {
      unsubscribe();
      window.clearTimeout(timer);
    };
  }, [bucket, refresh]);
}

export interface ShortcutActions {
  copyOrCut: (mode: "copy" | "move") => void;
  paste: () => Promise<void>;
  selection: Set<string>;
  deleteKeys: (keys: string[]) => void;
}

/**
 * Ctrl/Cmd+C, X and V copy, cut and paste the selection, Delete asks to delete it; not while a
 * field has the keys or a dialog is open. The keys always act on the latest `actions`.
 */
export function useClipboardShortcuts(actions: ShortcutActions) {
  const keyState = useRef(actions);
  keyState.current = actions;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement | null;
      if (el && (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || (el.tagName === "INPUT" && (el as HTMLInputElement).type !== "checkbox"))) return;
      if (document.querySelector('[role="dialog"]')) return;
      const mod = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if (mod && (k === "c" || k === "x" || k === "v")) {
        e.preventDefault();
        if (k === "c") keyState.current.copyOrCut("copy");
        else if (k === "x") keyState.current.copyOrCut("move");
        else void keyState.current.paste();
      } else if (e.key === "Delete" && keyState.current.selection.size > 0) {
        keyState.current.deleteKeys([...keyState.current.selection]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
