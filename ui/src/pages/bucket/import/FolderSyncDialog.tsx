import { type ComponentType, useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableHead from "@mui/material/TableHead";
import TableRow from "@mui/material/TableRow";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { dialogApi, errorText } from "../../../lib/api";
import { t as tNow, useT } from "../../../lib/i18n";
import { toast, useProfileStore } from "../../../lib/stores";
import { useTransferStore } from "../../../lib/transfers";
import type { FolderSyncDialogProps } from "../dialogContracts";
import { formatSize } from "../dialogs/rules";
import { SaveAsPlanButton, type PlanEditorProps } from "./SaveAsPlanButton";

const PAGE_SIZE = 50;

export interface SyncPreview {
  id: string;
  new_files: number;
  changed_files: number;
  unverified_files: number;
  unchanged_files: number;
  filtered_files?: number;
  skipped_files?: number;
  upload_bytes: number;
  remote_only_files: number;
  entries: { key: string; action: string; size: number }[];
}

export interface FolderSyncDialogExtraProps {
  /** The profile the sync belongs to; the active profile when the dialog opens if not given. */
  profileId?: string;
  /** Asks the desktop for a local folder; resolves to null when the user cancels. */
  chooseFolder?: () => Promise<string | null>;
  /** The backup plan editor that "Save as a backup plan…" opens. */
  planEditor?: ComponentType<PlanEditorProps>;
}

/** The non-empty lines of a pattern field; spaces inside a pattern are kept. */
export const patternLines = (text: string) => text.split(/\r\n|\r|\n/).filter((l) => l.trim() !== "");

/** The back end's action names, translated; others are shown as they come. */
function actionLabel(action: string): string {
  const labels: Record<string, string> = {
    New: tNow("New"), Changed: tNow("Changed"), Unverified: tNow("Unverified"), Unchanged: tNow("Unchanged"), Filtered: tNow("Filtered"), Skipped: tNow("Skipped"),
  };
  return Object.prototype.hasOwnProperty.call(labels, action) ? labels[action]! : action;
}

const noChooser = () => Promise.reject(new Error(tNow("The folder chooser is not available in this window.")));

export function FolderSyncDialog({ open, onClose, view, onQueued, profileId, chooseFolder = noChooser, planEditor }: FolderSyncDialogProps & FolderSyncDialogExtraProps) {
  const t = useT();
  const request = useRef(0);
  const [owner, setOwner] = useState<string | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [include, setInclude] = useState("");
  const [exclude, setExclude] = useState("");
  const [skipExisting, setSkipExisting] = useState(false);
  const [preview, setPreview] = useState<SyncPreview | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState<"preview" | "start" | "plan" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState(0);

  const forgetPreview = () => {
    request.current++;
    setPreview(null);
    setConfirmed(false);
    setError(null);
    setPage(0);
    setBusy((b) => (b === "preview" ? null : b));
  };

  useEffect(() => {
    forgetPreview();
    setFolder(null);
    setInclude("");
    setExclude("");
    setSkipExisting(false);
    setBusy(null);
    setOwner(open ? (profileId ?? useProfileStore.getState().activeProfileId) : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, profileId]);

  const choose = async () => {
    try {
      const chosen = await chooseFolder();
      if (chosen) {
        forgetPreview();
        setFolder(chosen);
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const runPreview = async () => {
    if (!folder || !owner) return;
    const mine = ++request.current;
    setBusy("preview");
    setError(null);
    try {
      const options = { include: patternLines(include), exclude: patternLines(exclude), skip_existing: skipExisting };
      const p = await dialogApi.previewFolderSync<SyncPreview>(folder, view.bucket, view.region || null, view.prefix, owner, options);
      if (mine !== request.current) return;
      setPreview(p);
      setConfirmed(false);
      setPage(0);
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    } finally {
      if (mine === request.current) setBusy(null);
    }
  };

  const start = async () => {
    if (!preview || !owner) return;
    const mine = ++request.current;
    setBusy("start");
    setError(null);
    try {
      const count = await dialogApi.startFolderSync(preview.id, confirmed, owner);
      if (mine !== request.current) return;
      void useTransferStore.getState().refreshJobs();
      toast.success(count === 1 ? t("{count} sync upload queued. View progress in Uploads.", { count }) : t("{count} sync uploads queued. View progress in Uploads.", { count }));
      onQueued?.(count);
      setBusy(null);
      onClose();
    } catch (e) {
      if (mine !== request.current) return;
      setError(errorText(e));
      setPreview(null);
      setConfirmed(false);
      setBusy(null);
    }
  };

  const toReplace = preview ? preview.changed_files + preview.unverified_files : 0;
  const toUpload = preview ? preview.new_files + toReplace : 0;
  const canStart = preview !== null && busy === null && toUpload > 0 && (toReplace === 0 || confirmed);
  const pages = preview ? Math.max(1, Math.ceil(preview.entries.length / PAGE_SIZE)) : 1;
  const remote = preview?.remote_only_files ?? 0;

  return (
    <BaseDialog
      open={open}
      onClose={() => busy !== "start" && onClose()}
      closeDisabled={busy === "start"}
      maxWidth="md"
      title={t("Sync local folder to S3")}
      actions={
        <>
          {folder && owner && (
            <SaveAsPlanButton
              folder={folder}
              profileId={owner}
              bucket={view.bucket}
              prefix={view.prefix}
              include={patternLines(include)}
              exclude={patternLines(exclude)}
              skipExisting={skipExisting}
              disabled={busy !== null}
              editor={planEditor}
              onBusy={(b) => setBusy(b ? "plan" : null)}
              onError={setError}
            />
          )}
          <Button onClick={onClose} disabled={busy === "start"}>{t("Close")}</Button>
          <Button variant="outlined" disabled={!folder || busy !== null} onClick={() => void runPreview()}>
            {preview ? t("Refresh preview") : t("Preview changes")}
          </Button>
          <Button variant="contained" disabled={!canStart} onClick={() => void start()}>{t("Start sync")}</Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography variant="body2">
          {t("Copies this folder's contents into the destination below. Local files and remote-only objects are never deleted. Previewing makes no changes.")}
        </Typography>
        <Stack direction="row" spacing={1.5} alignItems="center">
          <Button variant="outlined" disabled={busy !== null} onClick={() => void choose()} title={t("Choose a folder to sync")}>
            {t("Choose folder")}
          </Button>
          <Typography sx={{ fontFamily: folder ? "monospace" : undefined, overflowWrap: "anywhere" }} color={folder ? "text.primary" : "text.secondary"}>
            {folder ?? t("No local folder selected")}
          </Typography>
        </Stack>
        <Typography variant="body2" sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
          {t("Destination: {path}", { path: `s3://${view.bucket}/${view.prefix}` })}
        </Typography>
        <Stack direction={{ xs: "column", sm: "row" }} spacing={1.5}>
          <TextField
            label={t("Include patterns")}
            multiline
            minRows={2}
            fullWidth
            value={include}
            helperText={t("One per line. Empty includes all files.")}
            onChange={(e) => {
              forgetPreview();
              setInclude(e.target.value);
            }}
            slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: "monospace" } } }}
          />
          <TextField
            label={t("Exclude patterns")}
            multiline
            minRows={2}
            fullWidth
            value={exclude}
            helperText={t("One per line. Exclusions take priority.")}
            onChange={(e) => {
              forgetPreview();
              setExclude(e.target.value);
            }}
            slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: "monospace" } } }}
          />
        </Stack>
        <Typography variant="caption" color="text.secondary">
          {t("Case-sensitive paths relative to the chosen folder. Use *.txt for its root, **/*.txt for all levels, or cache/** for a folder. Blank lines are ignored; spaces are literal.")}
        </Typography>
        <Stack>
          <Typography variant="body2" sx={{ fontWeight: 700 }}>{t("Existing objects")}</Typography>
          <RadioGroup
            row
            value={skipExisting ? "skip" : "replace"}
            onChange={(e) => {
              forgetPreview();
              setSkipExisting(e.target.value === "skip");
            }}
          >
            <FormControlLabel value="replace" control={<Radio size="small" />} label={t("Replace changed files after confirmation")} />
            <FormControlLabel value="skip" control={<Radio size="small" />} label={t("Skip all existing objects")} />
          </RadioGroup>
        </Stack>
        {busy === "preview" && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Reading local files and comparing S3 objects. Large folders may take a few minutes.")}</Typography>
          </Stack>
        )}
        {busy === "start" && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Queueing sync uploads...")}</Typography>
          </Stack>
        )}
        {error && <Alert severity="error">{error}</Alert>}
        {preview && (
          <Stack spacing={1.5}>
            <Typography sx={{ fontWeight: 700 }}>
              {t("{new} new, {changed} changed, {unverified} unverified, {unchanged} unchanged, {filtered} filtered, {skipped} skipped. Upload: {size}.", {
                new: preview.new_files,
                changed: preview.changed_files,
                unverified: preview.unverified_files,
                unchanged: preview.unchanged_files,
                filtered: preview.filtered_files ?? 0,
                skipped: preview.skipped_files ?? 0,
                size: formatSize(preview.upload_bytes),
              })}
            </Typography>
            <Typography variant="body2">
              {remote === 1
                ? t("{count} remote-only object will be kept. Preview expires after 15 minutes.", { count: remote })
                : t("{count} remote-only objects will be kept. Preview expires after 15 minutes.", { count: remote })}
            </Typography>
            {preview.unverified_files > 0 && (
              <Alert severity="warning">
                {t("Some objects have no comparable content hash, including multipart or KMS-encrypted objects. They will be uploaded again, even if their contents may match.")}
              </Alert>
            )}
            {toUpload === 0 && (
              <Alert severity="info">
                {preview.entries.length > 0
                  ? t("No uploads are needed with these rules. Review the actions below.")
                  : t("This local folder contains no files. Nothing to upload.")}
              </Alert>
            )}
            {preview.entries.length > 0 && (
              <>
                <Table size="small" aria-label={t("Sync preview")}>
                  <TableHead>
                    <TableRow>
                      <TableCell>{t("Object")}</TableCell>
                      <TableCell>{t("Action")}</TableCell>
                      <TableCell align="right">{t("Size")}</TableCell>
                    </TableRow>
                  </TableHead>
                  <TableBody>
                    {preview.entries.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE).map((e) => (
                      <TableRow key={e.key}>
                        <TableCell sx={{ fontFamily: "monospace", overflowWrap: "anywhere" }}>{e.key}</TableCell>
                        <TableCell>{actionLabel(e.action)}</TableCell>
                        <TableCell align="right">{formatSize(e.size)}</TableCell>
                      </TableRow>
                    ))}
                  </TableBody>
                </Table>
                {pages > 1 && (
                  <Stack direction="row" spacing={1} alignItems="center" justifyContent="flex-end">
                    <Button size="small" disabled={page === 0} onClick={() => setPage(page - 1)}>{t("Previous")}</Button>
                    <Typography variant="body2">{t("Page {page} of {total}", { page: page + 1, total: pages })}</Typography>
                    <Button size="small" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>{t("Next")}</Button>
                  </Stack>
                )}
              </>
            )}
            {toReplace > 0 && (
              <FormControlLabel
                control={
                  <Checkbox
                    checked={confirmed}
                    onChange={(e) => setConfirmed(e.target.checked)}
                    slotProps={{ input: { "aria-label": t("Confirm replacement of existing objects") } }}
                  />
                }
                label={
                  toReplace === 1
                    ? t("Replace {count} existing object with this local file. Without bucket versioning, previous contents may not be recoverable.", { count: toReplace })
                    : t("Replace {count} existing objects with these local files. Without bucket versioning, previous contents may not be recoverable.", { count: toReplace })
                }
              />
            )}
          </Stack>
        )}
        <Typography variant="caption" color="text.secondary">
          {t("Up to 10,000 local files. Symlinks are not followed. Uploads use temporary disk space to verify the previewed content. S3 request and transfer charges may apply.")}
        </Typography>
      </Stack>
    </BaseDialog>
  );
}
