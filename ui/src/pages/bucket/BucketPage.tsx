// The bucket page: one folder level of one bucket as a sortable, virtualised table, with the
// folder's actions, the quick filter and deep search, and the dialogs it opens.
import { Suspense, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Breadcrumbs from "@mui/material/Breadcrumbs";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import InputAdornment from "@mui/material/InputAdornment";
import Link from "@mui/material/Link";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import ArrowBackIcon from "@mui/icons-material/ArrowBack";
import StarIcon from "@mui/icons-material/Star";
import StarBorderIcon from "@mui/icons-material/StarBorder";
import SearchIcon from "@mui/icons-material/Search";
import ClearIcon from "@mui/icons-material/Clear";
import DownloadIcon from "@mui/icons-material/Download";
import LinkIcon from "@mui/icons-material/Link";
import DeleteIcon from "@mui/icons-material/DeleteOutline";
import NewFolderIcon from "@mui/icons-material/CreateNewFolderOutlined";
import UploadIcon from "@mui/icons-material/Upload";
import HistoryIcon from "@mui/icons-material/History";
import RefreshIcon from "@mui/icons-material/Refresh";
import { bucketPageApi, copyToClipboard, errorText, fileDialogs, objectApi, operationsApi } from "../../lib/api";
import { localeTag, t as tNow, useLanguage, useT } from "../../lib/i18n";
import { toast, useClipboardStore, useHistoryStore, useProfileStore, useRevealStore } from "../../lib/stores";
import { endpointLink, folderOf, useTransferStore } from "../../lib/transfers";
import { bucketRoute } from "../../components/frameParts";
import type { CopyItem, FolderView } from "./dialogContracts";
import { CrossProfileCopyDialog, PermissionsDialog, PresignedUrlDialog, PropertiesDialog, PublicUrlsDialog, VersionHistoryDialog } from "./dialogs";
import { FolderSyncDialog, UrlImportDialog } from "./import";
import { PlanEditorOnBackupPage } from "../backup/prepared";
import { ConfirmDialog, DeleteMessage, NewFolderDialog, RenameDialog } from "./ActionDialogs";
import { ObjectMenu, type MenuAction, type MenuTarget } from "./ObjectMenu";
import { ObjectTable } from "./ObjectTable";
import * as actions from "./actions";
import {
  type ObjectEntry, type Row, type SortDirection, type SortField, buildRows, compareRows, isAccessError, lastSegment, newFolderKey, nextSort, renameTarget,
} from "./listing";
import { useObjectListing } from "./useObjectListing";
import { PreviewDialog, preloadEditor } from "./preview/PreviewDialog";
import { usePreviewNavigation } from "./preview/usePreviewNavigation";

export const SEARCH_TIMEOUT_MS = 30_000;
const UPLOAD_REFRESH_DELAY_MS = 2_000;

type DialogKind = "properties" | "permissions" | "versions" | "presigned" | "publicUrls" | "crossCopy" | "urlImport" | "folderSync";
interface OpenDialog {
  kind: DialogKind;
  viewKey: string;
  key?: string;
  isFolder?: boolean;
  keys?: string[];
  items?: CopyItem[];
}
interface PreviewState {
  viewKey: string;
  key: string;
  size: number;
  edit: boolean;
}

/** The folder-sync dialog's folder, chosen in the desktop's folder dialog. */
const chooseSyncFolder = async (): Promise<string | null> => (await fileDialogs.chooseFolders(tNow("Choose a folder to sync"), false))?.[0] ?? null;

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

  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [deep, setDeep] = useState(false);
  const [deepResult, setDeepResult] = useState<{ viewKey: string; objects: ObjectEntry[] } | null>(null);
  const searchRequest = useRef(0);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const [renameKey, setRenameKey] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<{ keys: string[]; name: string | null; warn: boolean } | null>(null);
  const [busy, setBusy] = useState({ transfer: false, deleting: false, creating: false, renaming: false });

  // A new view starts clean.
  useEffect(() => {
    setSelection(new Set());
    setFocusKey(null);
    setDeepResult(null);
    setDialog(null);
    setPreview(null);
    setMenu(null);
    setRenameKey(null);
    setDeleteTarget(null);
    setNewFolderOpen(false);
  }, [viewKey]);

  // A listing error is told once.
  const toldError = useRef<string | null>(null);
  useEffect(() => {
    if (listing.error && toldError.current !== listing.error) toast.error(listing.error || tNow("Failed to load objects"));
    toldError.current = listing.error;
  }, [listing.error]);

  // Editor code is fetched while the browser is idle.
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

  const filter = deep ? "" : deferredSearch;
  const shownDeep = deepResult && deepResult.viewKey === viewKey ? deepResult : null;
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

  // Deep search.
  const runSearch = useCallback(
    async (text: string) => {
      const query = text.trim();
      const mine = ++searchRequest.current;
      if (!query) return setDeepResult(null);
      const forView = viewKey;
      try {
        const timeout = new Promise<never>((_, reject) => setTimeout(() => reject(new Error(tNow("Search timed out after 30 seconds"))), SEARCH_TIMEOUT_MS));
        const result = (await Promise.race([objectApi.searchObjects(bucket, region, query, prefix), timeout])) as { objects: ObjectEntry[]; is_truncated: boolean; scanned_objects: number };
        if (mine !== searchRequest.current) return;
        setDeepResult({ viewKey: forView, objects: result.objects });
        const n = (v: number) => v.toLocaleString(locale);
        if (result.is_truncated) toast.info(tNow("Search Limit Reached"), tNow("Scanned {scanned} objects and returned {count} matches. Narrow the prefix or query to continue.", { scanned: n(result.scanned_objects), count: n(result.objects.length) }));
        else if (result.objects.length === 0) toast.info(tNow("No Results"), `${tNow("No objects found matching ")}"${query}"`);
      } catch (e) {
        if (mine !== searchRequest.current) return;
        setDeepResult(null);
        toast.error(tNow("Search failed"), errorText(e));
      }
    },
    [bucket, region, prefix, viewKey, locale],
  );
  const onSearchChange = (value: string) => {
    setSearch(value);
    searchRequest.current++;
    setDeepResult(null);
  };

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

  const favoriteRoot = useHistoryStore((s) => s.favorites.some((f) => f.key === "" && f.bucket === bucket && f.profileId === (profileId ?? "")));
  const favorites = useHistoryStore((s) => s.favorites);
  const toggleRootFavorite = () => {
    const h = useHistoryStore.getState();
    if (favoriteRoot) {
      h.removeFavorite("", bucket, profileId ?? "");
      toast.success(tNow("Removed bucket from Favorites"));
    } else {
      h.addFavorite({ key: "", name: bucket, bucket, region, profileId: profileId ?? "", isFolder: true });
      toast.success(tNow("Added bucket root to Favorites"));
    }
  };

  // Reveal a target other pages asked for.
  const revealTarget = useRevealStore((s) => s.target);
  useEffect(() => {
    if (!revealTarget || !listing.listing || listing.loading) return;
    if (revealTarget.expiresAt < Date.now()) return useRevealStore.getState().clear();
    if (revealTarget.bucket !== bucket || revealTarget.profileId !== profileId || folderOf(revealTarget.key) !== prefix) return;
    if (listing.listing.objects.some((o) => o.key === revealTarget.key)) {
      useRevealStore.getState().clear();
      setSelection(new Set([revealTarget.key]));
      setFocusKey(revealTarget.key);
    } else if (!listing.hasMore) {
      useRevealStore.getState().clear();
      toast.warning(tNow("{name} is not in this folder", { name: lastSegment(revealTarget.key) }), tNow("It may have been moved, renamed or deleted since."));
    }
  }, [revealTarget, listing.listing, listing.loading, listing.hasMore, bucket, profileId, prefix]);

  // Finished uploads into this bucket refresh the listing once things settle.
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
        timer = window.setTimeout(() => void listing.refresh(), UPLOAD_REFRESH_DELAY_MS);
      }
    };
    take(useTransferStore.getState().jobs);
    const unsubscribe = useTransferStore.subscribe((s) => take(s.jobs));
    return () => {
      unsubscribe();
      window.clearTimeout(timer);
    };
  }, [bucket, listing.refresh]);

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

  // Keyboard shortcuts on the window.
  const keyState = useRef({ copyOrCut, paste, selection });
  keyState.current = { copyOrCut, paste, selection };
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
        openDelete([...keyState.current.selection]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const openDelete = (keys: string[]) => {
    const name = keys.length === 1 ? lastSegment(keys[0]!) : null;
    setDeleteTarget({ keys, name, warn: keys.some((k) => k.endsWith("/")) || keys.length > 1 || selection.size > 0 });
  };
  const confirmDelete = async () => {
    if (!deleteTarget) return;
    setBusy((b) => ({ ...b, deleting: true }));
    const done = await actions.deleteKeys(view, deleteTarget.keys);
    setBusy((b) => ({ ...b, deleting: false }));
    if (done) {
      setDeleteTarget(null);
      setSelection(new Set());
      void listing.refresh();
    }
  };

  const createFolder = async (name: string): Promise<boolean> => {
    setBusy((b) => ({ ...b, creating: true }));
    try {
      await bucketPageApi.createFolder(bucket, region, newFolderKey(prefix, name));
      setNewFolderOpen(false);
      toast.success(tNow("Created folder {name}", { name: name.trim().replace(/^\/+|\/+$/g, "") }));
      void listing.refresh();
      return true;
    } catch (e) {
      toast.error(tNow("Failed to create folder: {error}", { error: errorText(e) }));
      return false;
    } finally {
      setBusy((b) => ({ ...b, creating: false }));
    }
  };

  const rename = async (key: string, name: string) => {
    const target = renameTarget(key, name);
    if (target === null) return setRenameKey(null);
    setBusy((b) => ({ ...b, renaming: true }));
    try {
      await operationsApi.moveObject(bucket, region, key, bucket, region, target);
      toast.success(tNow("Renamed successfully"));
      setRenameKey(null);
      void listing.refresh();
    } catch (e) {
      toast.error(tNow("Rename failed: {error}", { error: errorText(e) }));
    } finally {
      setBusy((b) => ({ ...b, renaming: false }));
    }
  };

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

  const selectedFiles = [...selection].filter((k) => !k.endsWith("/"));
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
    const access = isAccessError(listing.error);
    const [pathBefore, pathAfter] = t("Use the {pathBar} in the top navbar to navigate directly to your accessible path:").split("{pathBar}");
    return (
      <Box sx={{ p: 4, width: "100%", maxWidth: 720, mx: "auto" }}>
        <Typography variant="h5" sx={{ fontWeight: 800, mb: 1.5 }}>{access ? t("Access Restricted") : t("Bucket Not Found")}</Typography>
        <Alert severity="error" sx={{ mb: 2, overflowWrap: "anywhere" }}>{listing.error}</Alert>
        {access ? (
          <>
            <Typography sx={{ mb: 2 }}>{t("Your AWS credentials may have limited access to this bucket.")}</Typography>
            <Alert severity="info" sx={{ mb: 2 }}>
              <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{t("If you have access to a specific folder/prefix:")}</Typography>
              <Typography sx={{ fontSize: 14 }}>{pathBefore}<b>{t("Path Bar")}</b>{pathAfter}</Typography>
              <Typography sx={{ fontFamily: "monospace", my: 1 }}>{`s3://${bucket}/your-prefix/`}</Typography>
              <Typography sx={{ fontSize: 13 }}>{t("Example: {path}", { path: "s3://my-bucket/team-data/reports/" })}</Typography>
            </Alert>
          </>
        ) : (
          <Typography sx={{ mb: 2 }}>{t("This bucket may not exist, or you might not have permission to access it.")}</Typography>
        )}
        <Box sx={{ display: "flex", gap: 1 }}>
          <Button variant="outlined" onClick={() => navigate("/")}>{t("Back to Home")}</Button>
          <Button variant="contained" onClick={() => void listing.refresh()}>{t("Try Again")}</Button>
        </Box>
      </Box>
    );
  }

  const segments = prefix.split("/").filter(Boolean);
  const crumbs = [
    <Link key="root" component="button" underline="hover" onClick={() => openFolder("")} sx={{ fontWeight: segments.length === 0 ? 800 : 600, fontSize: 14 }}>{bucket}</Link>,
    ...segments.map((s, i) => {
      const key = `${segments.slice(0, i + 1).join("/")}/`;
      return i === segments.length - 1 ? (
        <Typography key={key} sx={{ fontSize: 14, fontWeight: 700 }}>{s}</Typography>
      ) : (
        <Link key={key} component="button" underline="hover" onClick={() => openFolder(key)} sx={{ fontSize: 14 }}>{s}</Link>
      );
    }),
  ];
  const shown = (kind: DialogKind) => dialog !== null && dialog.kind === kind && dialog.viewKey === viewKey;
  const closeDialog = () => setDialog(null);
  const refreshing = listing.loading;

  return (
    // The page fills the frame's main column, so that the table scrolls inside it and only the
    // rows in view are drawn.
    <Box sx={{ display: "flex", flexDirection: "column", flex: 1, minHeight: 320, p: 2, gap: 1.5 }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1, flexWrap: "wrap" }}>
        <Tooltip title={t("Back")}>
          <IconButton size="small" aria-label={t("Back")} onClick={goBack}><ArrowBackIcon fontSize="small" /></IconButton>
        </Tooltip>
        <Breadcrumbs maxItems={4} itemsBeforeCollapse={1} itemsAfterCollapse={2} aria-label={t("Folder path")} sx={{ minWidth: 0, flexShrink: 1 }}>
          {crumbs}
        </Breadcrumbs>
        <Tooltip title={favoriteRoot ? t("Remove bucket root from Favorites") : t("Add bucket root to Favorites")}>
          <span>
            <IconButton size="small" disabled={!profileId} aria-label={favoriteRoot ? t("Remove bucket root from Favorites") : t("Add bucket root to Favorites")} onClick={toggleRootFavorite}>
              {favoriteRoot ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
            </IconButton>
          </span>
        </Tooltip>
        <Box sx={{ flex: 1 }} />
        <TextField
          size="small"
          placeholder={t("Search current folder...")}
          value={search}
          onChange={(e) => onSearchChange(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void runSearch(search)}
          sx={{ width: 260 }}
          slotProps={{
            htmlInput: { "aria-label": t("Search current folder...") },
            input: {
              startAdornment: <InputAdornment position="start"><SearchIcon fontSize="small" /></InputAdornment>,
              endAdornment: search ? (
                <InputAdornment position="end">
                  <IconButton size="small" aria-label={t("Clear search")} onClick={() => (onSearchChange(""), setDeep(false))}><ClearIcon fontSize="small" /></IconButton>
                </InputAdornment>
              ) : null,
            },
          }}
        />
        <Tooltip title={t("Deep Search")}>
          <FormControlLabel
            sx={{ mr: 0 }}
            control={
              <Checkbox
                size="small"
                checked={deep}
                onChange={(e) => {
                  setDeep(e.target.checked);
                  if (e.target.checked && search.trim()) void runSearch(search);
                  if (!e.target.checked) (searchRequest.current++, setDeepResult(null));
                }}
                slotProps={{ input: { "aria-label": t("Deep search") } }}
              />
            }
            label={<Typography sx={{ fontSize: 13 }}>{t("Deep Search")}</Typography>}
          />
        </Tooltip>
        {selection.size > 0 ? (
          <>
            <Chip size="small" color="primary" label={t("{count} selected", { count: selection.size.toLocaleString(locale) })} onDelete={() => setSelection(new Set())} />
            <Tooltip title={t("Download")}>
              <span>
                <IconButton size="small" aria-label={t("Download")} disabled={busy.transfer} onClick={async () => {
                  setBusy((b) => ({ ...b, transfer: true }));
                  if (await actions.downloadSelection(view, [...selection], listing.listing, navigate)) setSelection(new Set());
                  setBusy((b) => ({ ...b, transfer: false }));
                }}><DownloadIcon fontSize="small" /></IconButton>
              </span>
            </Tooltip>
            <Tooltip title={t("Copy public URLs")}>
              <span>
                <IconButton size="small" aria-label={t("Copy public URLs")} disabled={!profileId || selectedFiles.length !== selection.size} onClick={() => setDialog({ kind: "publicUrls", viewKey, keys: [...selectedFiles].sort() })}>
                  <LinkIcon fontSize="small" />
                </IconButton>
              </span>
            </Tooltip>
            <Tooltip title={t("Delete")}>
              <span>
                <IconButton size="small" aria-label={t("Delete")} disabled={busy.deleting} onClick={() => openDelete([...selection])}><DeleteIcon fontSize="small" /></IconButton>
              </span>
            </Tooltip>
          </>
        ) : (
          <>
            <Button size="small" variant="outlined" startIcon={<NewFolderIcon />} onClick={() => setNewFolderOpen(true)}>{t("New Folder")}</Button>
            <Button size="small" variant="contained" startIcon={<UploadIcon />} disabled={busy.transfer} onClick={(e) => setUploadMenu(e.currentTarget)}>{t("Upload")}</Button>
            <Menu open={uploadMenu !== null} anchorEl={uploadMenu} onClose={() => setUploadMenu(null)}>
              <MenuItem dense onClick={() => (setUploadMenu(null), void actions.uploadFiles(view, navigate))}>{t("Files")}</MenuItem>
              <MenuItem dense onClick={() => (setUploadMenu(null), void actions.uploadFolders(view, navigate))}>{t("Folder")}</MenuItem>
              <MenuItem dense disabled={!profileId} onClick={() => (setUploadMenu(null), setDialog({ kind: "urlImport", viewKey }))}>{t("Import from URLs")}</MenuItem>
              <MenuItem dense disabled={!profileId} onClick={() => (setUploadMenu(null), setDialog({ kind: "folderSync", viewKey }))}>{t("Sync local folder...")}</MenuItem>
            </Menu>
          </>
        )}
        <Tooltip title={t("Version history, including deleted objects")}>
          <span>
            <IconButton size="small" aria-label={t("Version history")} disabled={!profileId} onClick={() => setDialog({ kind: "versions", viewKey, key: versionsKey })}><HistoryIcon fontSize="small" /></IconButton>
          </span>
        </Tooltip>
        <Tooltip title={t("Refresh")}>
          <span>
            <IconButton size="small" aria-label={t("Refresh")} disabled={refreshing} onClick={() => void listing.refresh()}>
              <RefreshIcon fontSize="small" sx={refreshing ? { animation: "quelt-spin 1s linear infinite", "@keyframes quelt-spin": { to: { transform: "rotate(360deg)" } } } : undefined} />
            </IconButton>
          </span>
        </Tooltip>
      </Box>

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
      <NewFolderDialog open={newFolderOpen} busy={busy.creating} onClose={() => !busy.creating && setNewFolderOpen(false)} onCreate={createFolder} />
      <RenameDialog target={renameKey} busy={busy.renaming} onClose={() => !busy.renaming && setRenameKey(null)} onRename={(k, n) => void rename(k, n)} />
      <ConfirmDialog
        open={deleteTarget !== null}
        title={t("Delete Confirmation")}
        message={deleteTarget ? <DeleteMessage name={deleteTarget.name ?? (deleteTarget.keys.length === 1 ? t("{count} item", { count: 1 }) : t("{count} items", { count: deleteTarget.keys.length }))} warn={deleteTarget.warn} /> : null}
        confirmLabel={t("Delete")}
        busyLabel={t("Deleting...")}
        busy={busy.deleting}
        destructive
        onConfirm={() => void confirmDelete()}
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

      <PropertiesDialog open={shown("properties")} onClose={closeDialog} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} />
      <PermissionsDialog open={shown("permissions")} onClose={closeDialog} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} isFolder={dialog?.isFolder ?? false} />
      <VersionHistoryDialog open={shown("versions")} onClose={closeDialog} bucket={bucket} region={region} profileId={profileId ?? ""} initialKey={dialog?.key ?? prefix} />
      <PresignedUrlDialog open={shown("presigned")} onClose={closeDialog} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} />
      <PublicUrlsDialog open={shown("publicUrls")} onClose={closeDialog} bucket={bucket} region={region} keys={dialog?.keys ?? []} profileId={profileId ?? ""} />
      <CrossProfileCopyDialog open={shown("crossCopy")} onClose={closeDialog} items={dialog?.items ?? []} destination={view} onQueued={() => void listing.refresh()} />
      <UrlImportDialog open={shown("urlImport")} onClose={closeDialog} view={view} />
      <FolderSyncDialog open={shown("folderSync")} onClose={closeDialog} view={view} chooseFolder={chooseSyncFolder} planEditor={PlanEditorOnBackupPage} />
    </Box>
  );
}
