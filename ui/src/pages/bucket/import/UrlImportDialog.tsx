import { useEffect, useMemo, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import Collapse from "@mui/material/Collapse";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import Pagination from "@mui/material/Pagination";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import Tune from "@mui/icons-material/Tune";
import { BaseDialog } from "../../../components/BaseDialog";
import { dialogApi, errorText } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { toast, useProfileStore } from "../../../lib/stores";
import { useTransferStore } from "../../../lib/transfers";
import type { UrlImportDialogProps } from "../dialogContracts";
import {
  DEFAULT_ATTEMPTS, type ImportEntry, ImportParseError, MAX_MANIFEST_BYTES, MAX_PATH_BYTES, MAX_URL_IMPORTS, hostOf, isPlainObject,
  parseUrlImports, utf8Length, validateImport,
} from "./urlImports";

const PAGE_SIZE = 10;
const GIB = 2 ** 30;

/** Limits carried over when the source of an earlier import is replaced. */
export interface ImportLimits {
  max_bytes?: number | null;
  sha256?: string | null;
  max_attempts?: number | null;
}

export interface UrlImportDialogExtraProps {
  /** The profile the import belongs to; the active profile when the dialog opens if not given. */
  profileId?: string;
  /** Replacement mode: the one destination path below the prefix. */
  fixedPath?: string;
  initialLimits?: ImportLimits | null;
}

interface Row {
  id: number;
  entry: ImportEntry;
  headerText: string;
  expanded: boolean;
}

/** The first problem of each row: headers, then the entry, then the full key, then a duplicate path. */
export function rowProblems(rows: Row[], prefix: string, t: (k: string) => string): string[] {
  const counts = new Map<string, number>();
  for (const r of rows) counts.set(r.entry.path, (counts.get(r.entry.path) ?? 0) + 1);
  return rows.map((r) => {
    let headers: unknown;
    try {
      headers = JSON.parse(r.headerText.trim() === "" ? "{}" : r.headerText);
    } catch {
      headers = null;
    }
    if (!isPlainObject(headers)) return t("Headers must be a valid JSON object.");
    const problem = validateImport({ ...r.entry, headers: headers as Record<string, string> });
    if (problem) return problem;
    if (utf8Length(prefix + r.entry.path) > MAX_PATH_BYTES) return t("Full destination key exceeds 1,024 bytes.");
    if ((counts.get(r.entry.path) ?? 0) > 1) return t("Duplicate destination path. Rename or remove this entry.");
    return "";
  });
}

const headersOf = (text: string): Record<string, string> => (text.trim() === "" ? {} : (JSON.parse(text) as Record<string, string>));

export function UrlImportDialog({ open, onClose, view, onQueued, profileId, fixedPath, initialLimits }: UrlImportDialogProps & UrlImportDialogExtraProps) {
  const t = useT();
  const activeId = useProfileStore((s) => s.activeProfileId);
  const nextId = useRef(1);
  const [owner, setOwner] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [rows, setRows] = useState<Row[]>([]);
  const [addError, setAddError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const [queueing, setQueueing] = useState(false);
  const [page, setPage] = useState(1);
  const [asking, setAsking] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setText("");
    setRows([]);
    setAddError(null);
    setError(null);
    setReading(false);
    setQueueing(false);
    setPage(1);
    setAsking(false);
    setOwner(open ? (profileId ?? useProfileStore.getState().activeProfileId) : null);
  }, [open, profileId]);

  const replacing = fixedPath !== undefined;
  const problems = useMemo(() => rowProblems(rows, view.prefix, t), [rows, view.prefix, t]);
  const sameProfile = owner !== null && owner === activeId;

  const add = (entries: ImportEntry[]) => {
    if (replacing) {
      if (entries.length !== 1 || rows.length > 0) {
        setAddError(t("Add one replacement source URL for this file."));
        return;
      }
      const e = entries[0]!;
      entries = [
        {
          ...e,
          path: fixedPath,
          max_bytes: initialLimits?.max_bytes ?? e.max_bytes,
          sha256: initialLimits?.sha256 ?? e.sha256,
          max_attempts: initialLimits?.max_attempts ?? DEFAULT_ATTEMPTS,
        },
      ];
    }
    if (rows.length + entries.length > MAX_URL_IMPORTS) {
      setAddError(t("At most {count} files per batch.", { count: MAX_URL_IMPORTS }));
      return;
    }
    const added = entries.map((entry) => ({ id: nextId.current++, entry, headerText: JSON.stringify(entry.headers, null, 2), expanded: false }));
    setRows([...rows, ...added]);
    setText("");
    setAddError(null);
  };

  const parseAndAdd = (input: string, kind: "text" | "csv" | "json") => {
    try {
      add(parseUrlImports(input, kind));
    } catch (e) {
      setAddError(e instanceof ImportParseError ? e.message : errorText(e));
    }
  };

  const readFile = async (file: File) => {
    const lower = file.name.toLowerCase();
    if (file.size > MAX_MANIFEST_BYTES) return setAddError(t("Import file exceeds 2 MiB."));
    if (!lower.endsWith(".csv") && !lower.endsWith(".json")) return setAddError(t("Choose a CSV or JSON file."));
    setReading(true);
    try {
      parseAndAdd(await file.text(), lower.endsWith(".csv") ? "csv" : "json");
    } catch (e) {
      setAddError(errorText(e));
    } finally {
      setReading(false);
    }
  };

  const update = (id: number, change: (r: Row) => Row) => setRows((rs) => rs.map((r) => (r.id === id ? change(r) : r)));
  const updateEntry = (id: number, entry: Partial<ImportEntry>) => update(id, (r) => ({ ...r, entry: { ...r.entry, ...entry } }));

  const queue = async () => {
    if (!owner) return;
    setQueueing(true);
    setError(null);
    try {
      const entries = rows.map((r) => ({ ...r.entry, headers: headersOf(r.headerText) }));
      const count = await dialogApi.queueUrlImports(view.bucket, view.region || null, view.prefix, entries, owner);
      const store = useTransferStore.getState();
      void store.refreshJobs();
      store.showPanel();
      toast.success(count === 1 ? t("{count} URL import queued", { count }) : t("{count} URL imports queued", { count }), t("Follow progress in Uploads."));
      onQueued?.(count);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setQueueing(false);
    }
  };

  const requestClose = () => {
    if (queueing || reading) return;
    if (rows.length > 0 || text !== "") setAsking(true);
    else onClose();
  };

  const canImport = !queueing && !reading && text === "" && rows.length > 0 && problems.every((p) => p === "") && sameProfile;
  const pageCount = Math.ceil(rows.length / PAGE_SIZE);
  const shownPage = Math.min(page, Math.max(1, pageCount));
  const from = (shownPage - 1) * PAGE_SIZE;
  const destination = `s3://${view.bucket}/${view.prefix}${replacing ? fixedPath : ""}`;

  return (
    <BaseDialog
      open={open}
      onClose={requestClose}
      closeDisabled={queueing || reading}
      maxWidth="md"
      title={replacing ? t("Replace import source") : t("Import from URLs")}
      actions={
        <>
          <Button onClick={requestClose} disabled={queueing || reading}>{t("Cancel")}</Button>
          <Button variant="contained" disabled={!canImport} onClick={() => void queue()}>
            {queueing ? t("Queueing...") : t("Import files")}
          </Button>
        </>
      }
    >
      <Stack spacing={2}>
        <Typography variant="body2" sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
          {t("Destination: {path}", { path: destination })}
        </Typography>
        <TextField
          label={t("Source URLs")}
          multiline
          minRows={3}
          maxRows={6}
          value={text}
          onChange={(e) => setText(e.target.value)}
          helperText={t("One URL per line. Add links to review before importing. No S3 permissions are changed.")}
          slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: "off", autoComplete: "off" } }}
        />
        <Stack direction="row" spacing={1} alignItems="center" flexWrap="wrap" useFlexGap>
          <Button variant="outlined" disabled={text.trim() === "" || queueing} onClick={() => parseAndAdd(text, "text")}>{t("Add links")}</Button>
          <Button variant="outlined" disabled={reading || queueing} onClick={() => fileInput.current?.click()}>{t("Import CSV / JSON")}</Button>
          <input
            ref={fileInput}
            type="file"
            accept=".csv,.json"
            aria-label={t("Import URL file")}
            hidden
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              if (file) void readFile(file);
            }}
          />
          {reading && <CircularProgress size={18} />}
        </Stack>
        <Typography variant="caption" color="text.secondary">
          {t("CSV requires a url column. JSON accepts an array of URLs or objects. Optional fields: path, replace, headers, sha256, max_bytes, max_attempts. Up to {count} files / 2 MiB.", { count: MAX_URL_IMPORTS })}
        </Typography>
        {addError && <Alert severity="error">{addError}</Alert>}

        {rows.length > 0 && (
          <Typography sx={{ fontWeight: 700 }}>
            {rows.length === 1 ? t("{count} file to review", { count: 1 }) : t("{count} files to review", { count: rows.length })}
          </Typography>
        )}
        {rows.slice(from, from + PAGE_SIZE).map((row, n) => {
          const problem = problems[from + n] ?? "";
          const name = row.entry.path;
          const host = hostOf(row.entry.url);
          return (
            <Box key={row.id} sx={{ border: 1, borderColor: problem ? "error.main" : "divider", borderRadius: 1, p: 1.5 }}>
              <Stack direction="row" spacing={1} alignItems="flex-start">
                <TextField
                  size="small"
                  fullWidth
                  label={t("Destination filename / path")}
                  value={row.entry.path}
                  disabled={replacing}
                  onChange={(e) => updateEntry(row.id, { path: e.target.value })}
                  slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: "off" } }}
                />
                <IconButton
                  aria-label={name ? t("Configure {name}", { name }) : t("Configure file")}
                  aria-expanded={row.expanded}
                  onClick={() => update(row.id, (r) => ({ ...r, expanded: !r.expanded }))}
                >
                  <Tune fontSize="small" />
                </IconButton>
                <IconButton
                  aria-label={name ? t("Remove {name} from import", { name }) : t("Remove file from import")}
                  onClick={() => {
                    setRows(rows.filter((r) => r.id !== row.id));
                    setPage(1);
                  }}
                >
                  <DeleteOutline fontSize="small" />
                </IconButton>
              </Stack>
              <Typography variant="caption" color="text.secondary" sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
                {host ?? t("Invalid URL")}
                {" · "}
                {row.entry.replace ? t("Replace only if destination is unchanged") : t("Do not replace existing files")}
              </Typography>
              {problem && <Typography variant="body2" color="error" role="alert">{problem}</Typography>}
              <Collapse in={row.expanded} unmountOnExit>
                <Stack spacing={1.5} sx={{ mt: 1.5 }}>
                  <TextField
                    size="small"
                    type="password"
                    label={t("Source URL")}
                    value={row.entry.url}
                    autoComplete="off"
                    helperText={t("Hidden to protect signed URL tokens. Paste a fresh URL here if it expires.")}
                    onChange={(e) => updateEntry(row.id, { url: e.target.value.trim() })}
                  />
                  <FormControlLabel
                    control={<Checkbox checked={row.entry.replace} onChange={(e) => updateEntry(row.id, { replace: e.target.checked })} />}
                    label={t("Allow replacement of this destination file")}
                  />
                  <Stack direction={{ xs: "column", sm: "row" }} spacing={1.5}>
                    <TextField
                      size="small"
                      type="number"
                      label={t("Maximum download size (GiB)")}
                      value={row.entry.max_bytes / GIB}
                      helperText={t("Default {size} GiB. Adjust for large files. Requires available temporary disk space.", { size: 50 })}
                      onChange={(e) => updateEntry(row.id, { max_bytes: Math.round(Number(e.target.value) * GIB) })}
                      sx={{ flex: 1 }}
                    />
                    <TextField
                      size="small"
                      type="number"
                      label={t("Download attempts")}
                      value={row.entry.max_attempts}
                      helperText={t("1 to 5 attempts, including the first. Only temporary download failures retry automatically.")}
                      onChange={(e) => updateEntry(row.id, { max_attempts: Number(e.target.value) })}
                      sx={{ flex: 1 }}
                    />
                  </Stack>
                  <TextField
                    size="small"
                    label={t("Expected SHA-256 (optional)")}
                    value={row.entry.sha256 ?? ""}
                    onChange={(e) => updateEntry(row.id, { sha256: e.target.value.trim() === "" ? null : e.target.value.trim() })}
                    slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: "monospace" } } }}
                  />
                  <TextField
                    size="small"
                    multiline
                    minRows={2}
                    label={t("Source headers (JSON, optional)")}
                    value={row.headerText}
                    helperText={t('Example: {"Authorization":"Bearer token"}. Headers are not forwarded to another origin on redirects.')}
                    onChange={(e) => update(row.id, (r) => ({ ...r, headerText: e.target.value }))}
                    slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: "monospace" } } }}
                  />
                </Stack>
              </Collapse>
            </Box>
          );
        })}
        {pageCount > 1 && <Pagination count={pageCount} page={shownPage} onChange={(_e, p) => setPage(p)} size="small" sx={{ alignSelf: "center" }} />}

        <Typography variant="body2" color="text.secondary">
          {t("Files pass through this computer using temporary disk space. URLs and headers are kept only for this session. Public internet sources only.")}
        </Typography>
        {rows.some((r) => r.entry.replace) && (
          <Alert severity="warning">
            {t("You have allowed replacement for some files. Those files will be replaced only if their destination ETag still matches the queue-time check.")}
          </Alert>
        )}
        {!sameProfile && owner !== null && <Alert severity="warning">{t("Switch back to this transfer's connection before importing.")}</Alert>}
        {queueing && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Checking replacement destinations and queueing imports...")}</Typography>
          </Stack>
        )}
        {error && <Alert severity="error">{error}</Alert>}
      </Stack>
      <BaseDialog
        open={asking}
        onClose={() => setAsking(false)}
        maxWidth="xs"
        title={t("Discard import draft?")}
        actions={
          <>
            <Button onClick={() => setAsking(false)}>{t("Keep reviewing")}</Button>
            <Button
              color="error"
              variant="contained"
              onClick={() => {
                setAsking(false);
                onClose();
              }}
            >
              {t("Discard draft")}
            </Button>
          </>
        }
      >
        <Typography>{t("These URLs have not been queued. Discard the draft or keep reviewing.")}</Typography>
      </BaseDialog>
    </BaseDialog>
  );
}
