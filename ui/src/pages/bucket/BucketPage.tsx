// The bucket page: one folder level of one bucket as a sortable, virtualised table, with the
// folder's actions, the quick filter and deep search, and the dialogs it opens.
import { Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Typography from "@mui/material/Typography";
import { copyToClipboard } from "../../lib/api";
import { localeTag, t as tNow, useLanguage, useT } from "../../lib/i18n";
import { toast, useClipboardStore, useHistoryStore, useProfileStore } from "../../lib/stores";
import { endpointLink } from "../../lib/transfers";
import { bucketRoute } from "../../components/frameParts";
import type { CopyItem, FolderView } from "./dialogContracts";
import { ConfirmDialog, DeleteMessage, NewFolderDialog, RenameDialog } from "./ActionDialogs";
import { BucketLoadError } from "./BucketLoadError";
import { BucketToolbar } from "./BucketToolbar";
import { type DialogKind, FolderDialogs, type OpenDialog } from "./FolderDialogs";
import { ObjectMenu, type MenuAction, type MenuTarget } from "./ObjectMenu";
import { ObjectTable } from "./ObjectTable";
import * as actions from "./actions";
import { type Row, type SortDirection, type SortField, buildRows, compareRows, lastSegment, nextSort } from "./listing";
import { useClipboardShortcuts, useEditorPreload, useListingErrorToast, useRefreshAfterUploads, useRevealTarget } from "./pageEffects";
import { useFolderSearch } from "./useFolderSearch";
import { useObjectEdits } from "./useObjectEdits";
import { useObjectListing } from "./useObjectListing";
import { PreviewDialog } from "./preview/PreviewDialog";
import { usePreviewNavigation } from "./preview/usePreviewNavigation";

export { SEARCH_TIMEOUT_MS } from "./useFolderSearch";

interface PreviewState {
  viewKey: string;
  key: string;
  size: number;
  edit: boolean;
}

export function BucketPage() {
  return (
    <Suspense fallback={<Box sx={{ display: "flex", justifyContent: "center", p: 6 }}><CircularProgress /></Box>}>
      <BucketBrowser />
    </Suspense>
  );
}

function BucketBrowser() {
  const t = useT();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const bucket = params.get("name") ?? "";
  const routeRegion = params.get("region") || "us-east-1";
  const prefix = params.get("prefix") ?? "";
  if (!bucket) {
    return (
      <Box sx={{ p: 6, textAlign: "center" }}>
        <Typography variant="h5" sx={{ mb: 2 }}>{t("Invalid bucket name")}</Typography>
        <Button variant="contained" onClick={() => navigate("/")}>{t("Back to Home")}</Button>
      </Box>
    );
  }
  return <BucketView bucket={bucket} routeRegion={routeRegion} prefix={prefix} />;
}

function BucketView({ bucket, routeRegion, prefix }: { bucket: string; routeRegion: string; prefix: string }) {
  const t = useT();
  const language = useLanguage();
  const locale = localeTag(language);
  const navigate = useNavigate();
  const profileId = useProfileStore((s) => s.activeProfileId);
  const profiles = useProfileStore((s) => s.profiles);

  const [sort, setSort] = useState<{ field: SortField; direction: SortDirection }>({ field: "name", direction: "asc" });
  const listing = useObjectListing(bucket, routeRegion, prefix, sort.field, sort.direction);
  const region = listing.region;
  const view: FolderView = useMemo(() => ({ bucket, region, prefix }), [bucket, region, prefix]);
  const viewKey = JSON.stringify([profileId, bucket, region, prefix]);

  const search = useFolderSearch(bucket, region, prefix, viewKey, locale);
  const { filter, shownDeep } = search;
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const edits = useObjectEdits(view, {
    deleted: () => {
      setSelection(new Set());
      void listing.refresh();
    },
    changed: () => void listing.refresh(),
  });
  const { busy, setNewFolderOpen, setRenameKey, setDeleteTarget } = edits;

  // A new view starts clean.
  useEffect(() => {
    setSelection(new Set());
    setFocusKey(null);
    setDialog(null);
    setPreview(null);
    setMenu(null);
    setRenameKey(null);
    setDeleteTarget(null);
    setNewFolderOpen(false);
  }, [viewKey]);

  useListingErrorToast(listing.error);
  useEditorPreload();

  const collator = useMemo(() => new Intl.Collator(locale, { numeric: true, sensitivity: "base" }), [locale]);
  const rows = useMemo(() => {
    const base = shownDeep
      ? buildRows({ objects: shownDeep.objects, common_prefixes: [], next_continuation_token: null, prefix, bucket_region: null }, locale, "")
      : buildRows(listing.listing, locale, filter);
    return base.sort(compareRows(sort.field, sort.direction, collator));
  }, [listing.listing, shownDeep, filter, sort, collator, locale, prefix]);

  const shownObjects = useMemo(() => {
    if (shownDeep) return shownDeep.objects;
    const needle = filter.trim().toLowerCase();
    const objects = listing.listing?.objects ?? [];
    return needle ? objects.filter((o) => o.key.toLowerCase().includes(needle)) : objects;
  }, [shownDeep, listing.listing, filter]);

  // Navigation.
  const openFolder = useCallback(
    (key: string) => {
      navigate(bucketRoute(bucket, region, key));
      if (key) {
        useHistoryStore.getState().addRecent({ key, name: lastSegment(key), bucket, region, profileId: profileId ?? "", isFolder: true });
      }
    },
    [navigate, bucket, region, profileId],
  );
  const goBack = () => {
    if (!prefix) return navigate("/");
    const trimmed = prefix.slice(0, -1);
    openFolder(trimmed.includes("/") ? trimmed.slice(0, trimmed.lastIndexOf("/") + 1) : "");
  };
  const favorites = useHistoryStore((s) => s.favorites);

  useRevealTarget(
    { bucket, profileId, prefix, objects: listing.listing?.objects ?? null, loading: listing.loading, hasMore: listing.hasMore },
    (key) => {
      setSelection(new Set([key]));
      setFocusKey(key);
    },
  );
  useRefreshAfterUploads(bucket, listing.refresh);

  // Selection.
  const toggle = useCallback((key: string) => setSelection((s) => {
    const next = new Set(s);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    return next;
  }), []);
  const selectAll = useCallback((all: boolean) => setSelection(all ? new Set(rows.map((r) => r.key)) : new Set()), [rows]);

  // Clipboard.
  const copyOrCut = useCallback(
    (mode: "copy" | "move") => {
      if (selection.size === 0) return;
      const items = actions.clipboardItems(view, selection);
      const clip = useClipboardStore.getState();
      if (mode === "copy") clip.copy(items as never);
      else clip.cut(items as never);
      setSelection(new Set());
      const n = items.length;
      toast.success(
        mode === "copy"
          ? n === 1 ? tNow("Copied {count} item", { count: n }) : tNow("Copied {count} items", { count: n })
          : n === 1 ? tNow("Cut {count} item to clipboard", { count: n }) : tNow("Cut {count} items to clipboard", { count: n }),
      );
    },
    [selection, view],
  );
  const paste = useCallback(async () => {
    const { items, mode } = useClipboardStore.getState();
    const list = items as unknown as CopyItem[];
    const plan = actions.pastePlan(list, mode, useProfileStore.getState().activeProfileId);
    if (plan === "empty") return;
    if (plan === "crossProfile") return setDialog({ kind: "crossCopy", viewKey, items: list.map((i) => ({ ...i })) });
    if (plan === "foreign") {
      useClipboardStore.getState().clear();
      return void toast.error(tNow(actions.FOREIGN_CLIPBOARD_TEXT));
    }
    await actions.pasteHere(view, list, mode, () => void listing.refresh());
  }, [view, viewKey, listing.refresh]);
  // The Delete key's warning leaves the selection out, as the toolbar's and the menu's do not.
  useClipboardShortcuts({ copyOrCut, paste, selection, deleteKeys: (keys) => edits.openDelete(keys, false) });
  const openDelete = (keys: string[]) => edits.openDelete(keys, selection.size > 0);

  const openPreview = useCallback((row: Row, edit: boolean) => setPreview({ viewKey, key: row.key, size: row.size, edit }), [viewKey]);
  const openProperties = useCallback((row: Row) => setDialog({ kind: "properties", viewKey, key: row.key, isFolder: row.isFolder }), [viewKey]);
  const openMenu = useCallback((row: Row, anchor: MenuTarget["anchor"]) => setMenu({ key: row.key, isFolder: row.isFolder, anchor }), []);
  const onSort = useCallback((field: SortField) => setSort((s) => nextSort(s, field)), []);
  const onLoadMore = useCallback(() => void listing.loadMore(), [listing.loadMore]);

  const copyText = async (text: string, ok: string, failed: string) => {
    try {
      await copyToClipboard(text);
      toast.success(ok);
    } catch {
      toast.error(failed);
    }
  };

  const onMenuAction = (action: MenuAction, target: MenuTarget) => {
    const { key, isFolder } = target;
    const name = lastSegment(key);
    const size = listing.listing?.objects.find((o) => o.key === key)?.size ?? 0;
    const open = (kind: DialogKind, extra: Partial<OpenDialog> = {}) => setDialog({ kind, viewKey, key, isFolder, ...extra });
    switch (action) {
      case "preview":
      case "edit":
        return setPreview({ viewKey, key, size, edit: action === "edit" });
      case "download":
        return void actions.downloadFile(view, key, size, navigate);
      case "downloadFolder":
        return void actions.downloadFolder(view, key, navigate);
      case "properties":
        return open("properties");
      case "versions":
        return open("versions");
      case "publicUrl":
        return open("publicUrls", { keys: [key] });
      case "permissions":
        return open("permissions");
      case "presigned":
        return open("presigned");
      case "favorite": {
        const h = useHistoryStore.getState();
        if (h.isFavorite(key, bucket, profileId ?? "")) {
          h.removeFavorite(key, bucket, profileId ?? "");
          return void toast.success(tNow("Removed from favorites"));
        }
        h.addFavorite({ key, name, bucket, region, profileId: profileId ?? "", isFolder });
        return void toast.success(tNow("Added to favorites"));
      }
      case "copyName":
        return void copyText(name, tNow("Copied filename: {name}", { name }), tNow("Failed to copy filename"));
      case "copyKey":
        return void copyText(key, tNow("Copied key: {key}", { key }), tNow("Failed to copy key"));
      case "copyLink": {
        const path = endpointLink(profiles.find((p) => p.id === profileId), bucket, key);
        return void copyText(path, tNow("Copied: {path}", { path }), tNow("Failed to copy link"));
      }
      case "rename":
        return setRenameKey(key);
      case "delete":
        // The menu's target becomes the selection, so the warning is always shown here.
        setSelection(new Set([key]));
        return setDeleteTarget({ keys: [key], name, warn: true });
    }
  };

  const versionsKey = selection.size === 1 ? [...selection][0]! : prefix;
  const nav = usePreviewNavigation({
    open: preview !== null && preview.viewKey === viewKey,
    currentKey: preview?.key ?? null,
    objects: shownObjects,
    sort,
    collator,
    filter: shownDeep ? "" : filter,
    hasMore: listing.hasMore && !shownDeep,
    loadMore: listing.loadMore,
    onMove: (entry) => setPreview((p) => (p ? { ...p, key: entry.key, size: entry.size, edit: false } : p)),
    resetKey: JSON.stringify([viewKey, sort, filter]),
  });

  // A listing error with nothing loaded replaces the page.
  if (listing.error && !listing.listing && !listing.loading) {
    return <BucketLoadError bucket={bucket} error={listing.error} onHome={() => navigate("/")} onRetry={() => void listing.refresh()} />;
  }

  const closeDialog = () => setDialog(null);

  return (
    // The page fills the frame's main column, so that the table scrolls inside it and only the
    // rows in view are drawn.
    <Box sx={{ display: "flex", flexDirection: "column", flex: 1, minHeight: 320, p: 2, gap: 1.5 }}>
      <BucketToolbar
        bucket={bucket}
        region={region}
        prefix={prefix}
        view={view}
        search={search}
        selection={selection}
        listing={listing.listing}
        locale={locale}
        profileId={profileId}
        busy={busy}
        setTransferBusy={edits.setTransferBusy}
        navigate={navigate}
        refreshing={listing.loading}
        goBack={goBack}
        openFolder={openFolder}
        setSelection={setSelection}
        openPublicUrls={(keys) => setDialog({ kind: "publicUrls", viewKey, keys })}
        openDelete={openDelete}
        onNewFolder={() => setNewFolderOpen(true)}
        onUrlImport={() => setDialog({ kind: "urlImport", viewKey })}
        onFolderSync={() => setDialog({ kind: "folderSync", viewKey })}
        onVersions={() => setDialog({ kind: "versions", viewKey, key: versionsKey })}
        onRefresh={() => void listing.refresh()}
      />

      <ObjectTable
        rows={rows}
        selection={selection}
        loading={listing.loading}
        loadingMore={listing.loadingMore}
        hasMore={listing.hasMore && !shownDeep}
        sort={sort}
        focusKey={focusKey}
        onSort={onSort}
        onSelectAll={selectAll}
        onLoadMore={onLoadMore}
        onToggle={toggle}
        onOpenFolder={openFolder}
        onPreview={openPreview}
        onProperties={openProperties}
        onMenu={openMenu}
      />

      <ObjectMenu target={menu} favorite={menu ? favorites.some((f) => f.key === menu.key && f.bucket === bucket && f.profileId === (profileId ?? "")) : false} onClose={() => setMenu(null)} onAction={onMenuAction} />
      <NewFolderDialog open={edits.newFolderOpen} busy={busy.creating} onClose={() => !busy.creating && setNewFolderOpen(false)} onCreate={edits.createFolder} />
      <RenameDialog target={edits.renameKey} busy={busy.renaming} onClose={() => !busy.renaming && setRenameKey(null)} onRename={(k, n) => void edits.rename(k, n)} />
      <ConfirmDialog
        open={edits.deleteTarget !== null}
        title={t("Delete Confirmation")}
        message={edits.deleteTarget ? <DeleteMessage name={edits.deleteTarget.name ?? (edits.deleteTarget.keys.length === 1 ? t("{count} item", { count: 1 }) : t("{count} items", { count: edits.deleteTarget.keys.length }))} warn={edits.deleteTarget.warn} /> : null}
        confirmLabel={t("Delete")}
        busyLabel={t("Deleting...")}
        busy={busy.deleting}
        destructive
        onConfirm={() => void edits.confirmDelete()}
        onClose={() => !busy.deleting && setDeleteTarget(null)}
      />

      {preview && preview.viewKey === viewKey && (
        <PreviewDialog
          key={viewKey}
          bucket={bucket}
          region={region}
          objectKey={preview.key}
          listedSize={preview.size}
          startInEdit={preview.edit}
          navigation={nav}
          selected={selection.has(preview.key)}
          onToggleSelected={() => toggle(preview.key)}
          onClose={() => setPreview(null)}
          onSaved={() => void listing.refresh()}
        />
      )}

      <FolderDialogs dialog={dialog} view={view} viewKey={viewKey} profileId={profileId} onClose={closeDialog} onQueued={() => void listing.refresh()} />
    </Box>
  );
}
