// The preview of one object: pictures in the full-screen viewer, audio, video and PDF through a
// presigned link, text in the editor with a save guarded by the ETag it was read with.
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import IconButton from "@mui/material/IconButton";
import Typography from "@mui/material/Typography";
import { useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import { copyToClipboard, errorText, objectApi } from "../../../lib/api";
import { t as tNow, useT } from "../../../lib/i18n";
import { toast, useSettingsStore } from "../../../lib/stores";
import { ConfirmDialog } from "../ActionDialogs";
import { extensionOf, lastSegment } from "../listing";
import { type PreviewKind, editorLanguage, isForeignWebLink, previewKind, sizeInMb } from "./kinds";
import { ImageViewer } from "./ImageViewer";
import type { PreviewNavigation } from "./usePreviewNavigation";

export const LOAD_TIMEOUT_MS = 120_000;
export const PDF_OVERLAY_MS = 5_000;
export const PRESIGNED_SECONDS = 3600;

let editorModule: Promise<typeof import("../editor/CodeEditor")> | null = null;
/** Fetches the editor's code once per run; a failure is retried when the editor is opened. */
export function preloadEditor() {
  editorModule ??= import("../editor/CodeEditor").catch((e) => {
    console.warn("Editor preload failed:", e);
    editorModule = null;
    throw e;
  });
  return editorModule.catch(() => undefined);
}
const CodeEditor = lazy(() => editorModule ?? import("../editor/CodeEditor"));

export interface PreviewDialogProps {
  bucket: string;
  region: string;
  objectKey: string;
  listedSize: number;
  startInEdit: boolean;
  navigation: PreviewNavigation;
  selected?: boolean;
  onToggleSelected?: () => void;
  onClose: () => void;
  onSaved: () => void;
}

interface Loaded {
  kind: PreviewKind | null;
  contentType: string | null;
  text: string | null;
  mediaUrl: string | null;
  token: { etag: string | null; profileId: string } | null;
  error: string | null;
}
const EMPTY: Loaded = { kind: null, contentType: null, text: null, mediaUrl: null, token: null, error: null };

export function PreviewDialog(props: PreviewDialogProps) {
  const { bucket, region, objectKey, listedSize, startInEdit, navigation, selected, onToggleSelected, onClose, onSaved } = props;
  const t = useT();
  const dark = useTheme().palette.mode === "dark";
  const limitMb = useSettingsStore((s) => s.maxTextPreviewSizeMb);
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState<Loaded>(EMPTY);
  const [edited, setEdited] = useState("");
  const [editing, setEditing] = useState(startInEdit);
  const [saving, setSaving] = useState(false);
  const [retry, setRetry] = useState(0);
  const [pdfLoading, setPdfLoading] = useState(false);
  const [discard, setDiscard] = useState<"close" | "cancel" | null>(null);
  const request = useRef(0);
  const current = useRef(objectKey);
  current.current = objectKey;
  const name = lastSegment(objectKey);

  useEffect(() => {
    const mine = ++request.current;
    const live = () => mine === request.current;
    setLoading(true);
    setLoaded(EMPTY);
    setEdited("");
    setEditing(startInEdit);
    setSaving(false);
    setDiscard(null);
    const timer = window.setTimeout(() => {
      if (!live()) return;
      request.current++;
      setLoading(false);
      setLoaded((l) => ({ ...l, error: tNow("Loading timed out. Please try again.") }));
    }, LOAD_TIMEOUT_MS);
    (async () => {
      let contentType: string | null = null;
      let size = listedSize;
      try {
        const meta = (await objectApi.getObjectMetadata(bucket, region, objectKey)) as { content_type?: string | null; size?: number };
        contentType = meta.content_type ?? null;
        if (typeof meta.size === "number") size = meta.size;
      } catch {
        // The listed size and the name decide.
      }
      if (!live()) return;
      const kind = previewKind(name, contentType);
      const limit = limitMb * 1_048_576;
      if (kind === "text" && size > limit) {
        setLoaded({ ...EMPTY, kind, contentType, error: tNow("File is too large to preview ({size} MB). Increase the {limit} MB text preview limit in Settings or download it.", { size: sizeInMb(size), limit: limitMb }) });
        return;
      }
      if (kind === "binary") {
        setLoaded({ ...EMPTY, kind, contentType, error: tNow("This object is not previewable in the app. Please download it to inspect locally.") });
        return;
      }
      if (kind === "text") {
        const answer = (await objectApi.getObjectContent(bucket, region, objectKey, limit)) as { content: string; e_tag: string | null; profile_id: string };
        if (!live()) return;
        setLoaded({ ...EMPTY, kind, contentType, text: answer.content, token: { etag: answer.e_tag, profileId: answer.profile_id } });
        setEdited(answer.content);
        return;
      }
      const url = await objectApi.getPresignedUrl(bucket, region, objectKey, PRESIGNED_SECONDS);
      if (!live()) return;
      if (kind === "pdf") setPdfLoading(true);
      setLoaded({ ...EMPTY, kind, contentType, mediaUrl: url });
    })()
      .catch((e) => live() && setLoaded((l) => ({ ...l, error: errorText(e) })))
      .finally(() => {
        window.clearTimeout(timer);
        if (live()) setLoading(false);
      });
    return () => window.clearTimeout(timer);
  }, [bucket, region, objectKey, listedSize, startInEdit, limitMb, retry, name]);

  useEffect(() => {
    if (!pdfLoading) return;
    const timer = window.setTimeout(() => setPdfLoading(false), PDF_OVERLAY_MS);
    return () => window.clearTimeout(timer);
  }, [pdfLoading]);

  const changed = editing && loaded.text !== null && edited !== loaded.text;

  const save = async () => {
    if (!editing || saving || !loaded.token?.etag) return;
    const forKey = objectKey;
    const text = edited;
    setSaving(true);
    try {
      const etag = (await objectApi.putObjectContent(bucket, region, objectKey, text, loaded.token.etag, loaded.token.profileId)) as string;
      if (current.current !== forKey) return;
      setLoaded((l) => ({ ...l, text, token: l.token ? { ...l.token, etag } : l.token }));
      toast.success(tNow("File Saved"), tNow("{name} saved successfully", { name }));
      onSaved();
    } catch (e) {
      if (current.current === forKey) toast.error(errorText(e));
    } finally {
      if (current.current === forKey) setSaving(false);
    }
  };

  const copy = async () => {
    try {
      await copyToClipboard(editing ? edited : (loaded.text ?? ""));
      toast.success(tNow("Copied"), tNow("Content copied to clipboard"));
    } catch (e) {
      toast.error(errorText(e) || tNow("Failed to copy content"));
    }
  };

  const requestClose = useCallback(() => {
    if (saving) return;
    if (changed) return setDiscard("close");
    onClose();
  }, [saving, changed, onClose]);
  const cancelEdit = () => {
    if (!changed) return setEditing(false);
    setDiscard("cancel");
  };
  const confirmDiscard = () => {
    if (discard === "close") onClose();
    else {
      setEdited(loaded.text ?? "");
      setEditing(false);
    }
    setDiscard(null);
  };

  const navBlocked = editing || saving || navigation.busy;
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || e.repeat || navBlocked) return;
    const el = e.target as HTMLElement;
    if (el.closest("input, textarea, [contenteditable='true'], video, audio, iframe, .cm-editor")) return;
    if (e.key === "ArrowLeft" && navigation.previous) (e.preventDefault(), navigation.previous());
    else if (e.key === "ArrowRight" && navigation.next) (e.preventDefault(), navigation.next());
    else if (e.key === " " && onToggleSelected && !el.closest("button")) (e.preventDefault(), onToggleSelected());
  };

  if (loaded.kind === "image" || (loading && previewKind(name) === "image")) {
    return (
      <ImageViewer
        name={name}
        src={loaded.mediaUrl}
        loadError={loading ? null : loaded.error}
        navigation={navigation}
        selected={selected}
        onToggleSelected={onToggleSelected}
        onRetry={() => setRetry((r) => r + 1)}
        onClose={onClose}
      />
    );
  }

  const ext = extensionOf(name);
  const showNav = navigation.total > 1 || navigation.next !== undefined;
  return (
    <Dialog
      open
      onClose={requestClose}
      maxWidth="lg"
      fullWidth
      onKeyDown={onKeyDown}
      aria-labelledby="preview-title"
      slotProps={{ paper: { sx: { height: "min(80vh, 1000px)" } } }}
    >
      {/* One line: a long name gives way (an ellipsis, the key as its tooltip), the controls and
          the close button keep their place. */}
      <Box sx={{ display: "flex", alignItems: "center", gap: 1, px: 2.5, py: 1.25, borderBottom: 1, borderColor: "divider" }}>
        <Typography id="preview-title" component="h2" noWrap sx={{ fontSize: 14, fontWeight: 800, minWidth: 0, flexShrink: 1 }} title={objectKey}>{name}</Typography>
        {ext && <Box component="span" sx={{ fontSize: 10, fontWeight: 700, px: 0.75, py: 0.125, borderRadius: 1, bgcolor: "action.hover", color: "text.secondary", flexShrink: 0 }}>{ext.toUpperCase()}</Box>}
        <Box sx={{ flex: 1 }} />
        <Box role="group" aria-label={t("Preview controls")} sx={{ display: "flex", alignItems: "center", gap: 1, flexShrink: 0 }}>
          {onToggleSelected && (
            <Button size="small" variant={selected ? "contained" : "outlined"} aria-label={t("Select file")} aria-pressed={selected} onClick={onToggleSelected}>
              {selected ? t("Selected") : t("Select")}
            </Button>
          )}
          {showNav && (
            <>
              <Button size="small" aria-label={t("Previous file")} disabled={!navigation.previous || navBlocked} onClick={navigation.previous}>{t("Previous")}</Button>
              <Typography aria-label={t("Preview position")} sx={{ fontSize: 13, fontVariantNumeric: "tabular-nums" }}>{`${navigation.index + 1} / ${navigation.total}`}</Typography>
              <Button size="small" aria-label={t("Next file")} disabled={!navigation.next || navBlocked} onClick={navigation.next}>{t("Next")}</Button>
            </>
          )}
        </Box>
        <IconButton size="small" aria-label={t("close")} onClick={requestClose} disabled={saving} sx={{ flexShrink: 0 }}><CloseIcon fontSize="small" /></IconButton>
      </Box>
      {(navigation.busy || navigation.error || (editing && showNav)) && (
        <Typography role="status" sx={{ px: 2.5, py: 0.5, fontSize: 12, color: "text.secondary" }}>
          {navigation.busy ? t("Looking for the next previewable file...") : navigation.error ?? t("Finish editing before navigating.")}
        </Typography>
      )}
      <DialogContent sx={{ p: 0, display: "flex", flexDirection: "column", minHeight: 0, position: "relative" }}>
        {loading ? (
          <Box sx={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center", gap: 1.5 }}>
            <CircularProgress size={20} />
            <Typography sx={{ fontSize: 14 }}>{t("Fetching content...")}</Typography>
          </Box>
        ) : loaded.error ? (
          <Box sx={{ p: 3 }}>
            <Alert severity="error" sx={{ overflowWrap: "anywhere" }} action={<Button color="inherit" size="small" onClick={() => setRetry((r) => r + 1)}>{t("Retry")}</Button>}>{loaded.error}</Alert>
          </Box>
        ) : loaded.kind === "video" && loaded.mediaUrl ? (
          <Box sx={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center", bgcolor: "#000", minHeight: 0 }}>
            <video controls src={loaded.mediaUrl} style={{ maxWidth: "100%", maxHeight: "100%" }}>{t("Your browser does not support the video tag.")}</video>
          </Box>
        ) : loaded.kind === "audio" && loaded.mediaUrl ? (
          <Box sx={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center", p: 3 }}>
            <audio controls src={loaded.mediaUrl} style={{ width: "100%", maxWidth: 720 }}>{t("Your browser does not support the audio tag.")}</audio>
          </Box>
        ) : loaded.kind === "pdf" && loaded.mediaUrl ? (
          <Box sx={{ flex: 1, position: "relative", minHeight: 0 }}>
            {/* The browser's PDF viewer refuses to run in a sandboxed frame. The document comes from
                the storage's origin, which the same-origin rule already keeps away from this page
                and its token; any other link is sandboxed all the same. */}
            <iframe
              title={name}
              src={`${loaded.mediaUrl}#toolbar=0&navpanes=0&view=FitH`}
              sandbox={isForeignWebLink(loaded.mediaUrl) ? undefined : ""}
              referrerPolicy="no-referrer"
              onLoad={() => setPdfLoading(false)}
              style={{ border: 0, width: "100%", height: "100%" }}
            />
            {pdfLoading && (
              <Box sx={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center", gap: 1.5, bgcolor: "background.paper" }}>
                <CircularProgress size={20} />
                <Typography>{t("Loading PDF...")}</Typography>
              </Box>
            )}
          </Box>
        ) : loaded.kind === "text" && loaded.text !== null ? (
          <Box sx={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }}>
            {!loaded.token?.etag && <Alert severity="warning" sx={{ borderRadius: 0 }}>{t("This provider did not return an ETag. Download or copy the text to edit it safely.")}</Alert>}
            <Box sx={{ flex: 1, minHeight: 0 }}>
              <Suspense fallback={<Typography sx={{ p: 3, fontSize: 14 }}>{t("Fetching content...")}</Typography>}>
                <CodeEditor value={editing ? edited : loaded.text} language={editorLanguage(name, loaded.contentType)} readOnly={!editing || saving} dark={dark} onChange={setEdited} />
              </Suspense>
            </Box>
          </Box>
        ) : (
          <Typography sx={{ p: 3 }}>{t("Preview not available for this file type")}</Typography>
        )}
      </DialogContent>
      {loaded.kind === "text" && loaded.text !== null && !loading && (
        <DialogActions sx={{ px: 2.5, py: 1.25, borderTop: 1, borderColor: "divider" }}>
          <Button onClick={() => void copy()}>{t("Copy")}</Button>
          <Box sx={{ flex: 1 }} />
          {editing ? (
            <>
              <Button onClick={cancelEdit} disabled={saving}>{t("Cancel")}</Button>
              <Button variant="contained" onClick={() => void save()} disabled={saving || !changed || !loaded.token?.etag}>
                {saving ? t("Saving...") : t("Save Changes")}
              </Button>
            </>
          ) : (
            <Button variant="contained" onClick={() => setEditing(true)}>{t("Edit File")}</Button>
          )}
        </DialogActions>
      )}
      <ConfirmDialog
        open={discard !== null}
        title={t("Discard unsaved changes?")}
        message={t("Your edits have not been saved. Discard them or keep editing.")}
        confirmLabel={t("Discard changes")}
        destructive
        onConfirm={confirmDiscard}
        onClose={() => setDiscard(null)}
      />
    </Dialog>
  );
}
