// The uploads and downloads pages: every job of one direction, folder transfers gathered into
// group rows, with live progress and the actions a job's state allows. The list is virtual, so a
// journal of thousands of jobs scrolls smoothly.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import IconButton from "@mui/material/IconButton";
import LinearProgress from "@mui/material/LinearProgress";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import CancelOutlined from "@mui/icons-material/CancelOutlined";
import CheckCircleOutline from "@mui/icons-material/CheckCircleOutline";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import DownloadOutlined from "@mui/icons-material/DownloadOutlined";
import EditOutlined from "@mui/icons-material/EditOutlined";
import ErrorOutline from "@mui/icons-material/ErrorOutline";
import FolderOutlined from "@mui/icons-material/FolderOutlined";
import KeyboardArrowDown from "@mui/icons-material/KeyboardArrowDown";
import KeyboardArrowRight from "@mui/icons-material/KeyboardArrowRight";
import ReplayIcon from "@mui/icons-material/Replay";
import ScheduleIcon from "@mui/icons-material/Schedule";
import UploadOutlined from "@mui/icons-material/UploadOutlined";
import { TransferActivityIcon } from "../../components/TransfersPanel";
import { errorText } from "../../lib/api";
import { localeTag, useLanguage, useT, type TFunction } from "../../lib/i18n";
import { toast } from "../../lib/stores";
import { FONT_MONO } from "../../lib/theme";
import {
  failureOf, folderOf, formatTransferSpeed, isActive, isFinished, isUrlImport, totalTransferSpeed, transferPhaseLabel,
  transferSpeed, useTransferStore, type TransferJob,
} from "../../lib/transfers";
import { UrlImportDialog } from "../bucket/import";
import { ConfirmDialog, UploadDestinationActions, UploadDestinationText } from "./destination";
import {
  buildRows, formatElapsedDownload, formatElapsedUpload, formatSize, groupFinished, groupProgress, groupSize, groupStarted,
  groupStatus, jobProgress, jobSize, pageSummary, runningSince, uploadedFolder, type GroupRow, type Tone,
} from "./transferRows";

type Direction = "Upload" | "Download";
// The columns take the shares 21, 12, 7, 11, 8, 11, 11, 8 and 11 of the table's width, but never
// less than their header's and values' longest word (a time "03:49:00", a size "1023.9"), so no
// word is split; below the sum of those (640 px) the table scrolls sideways.
const COLUMNS = [[100, 21], [90, 12], [60, 7], [70, 11], [60, 8], [70, 11], [70, 11], [64, 8], [72, 11]] as const;
const GRID = { display: "grid", gridTemplateColumns: COLUMNS.map(([min, share]) => `minmax(${min}px, ${share}fr)`).join(" ") } as const;
const TABLE_MIN_WIDTH = COLUMNS.reduce((sum, [min]) => sum + min, 0);
const NARROW_TABLE = 850;

export function UploadsPage() {
  return <TransferPage type="Upload" />;
}
export function DownloadsPage() {
  return <TransferPage type="Download" />;
}

type Item =
  | { kind: "heading"; text: string }
  | { kind: "group"; group: GroupRow }
  | { kind: "job"; job: TransferJob; nested: boolean };

function TransferPage({ type }: { type: Direction }) {
  const t = useT();
  const language = useLanguage();
  const jobs = useTransferStore((s) => s.jobs);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [importJob, setImportJob] = useState<TransferJob | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(1000);

  useEffect(() => {
    void useTransferStore.getState().refreshJobs();
  }, []);
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const mine = useMemo(() => jobs.filter((j) => j.transfer_type === type), [jobs, type]);
  const { groups, singles } = useMemo(() => buildRows(jobs, type), [jobs, type]);
  const summary = useMemo(() => pageSummary(mine), [mine]);
  const items = useMemo(() => {
    const list: Item[] = [];
    if (groups.length) list.push({ kind: "heading", text: t("Folders ({count})", { count: groups.length }) });
    for (const g of groups) {
      list.push({ kind: "group", group: g });
      if (open.has(g.id)) for (const job of g.jobs) list.push({ kind: "job", job, nested: true });
    }
    if (singles.length) list.push({ kind: "heading", text: t("Files ({count})", { count: singles.length }) });
    for (const s of singles) list.push({ kind: "job", job: s.job, nested: false });
    return list;
  }, [groups, singles, open, t]);

  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (items[i]?.kind === "heading" ? 32 : 64),
    overscan: 8,
    getItemKey: (i) => {
      const it = items[i]!;
      return it.kind === "heading" ? `h-${it.text}` : it.kind === "group" ? `g-${it.group.id}` : `j-${it.job.id}-${it.nested ? 1 : 0}`;
    },
  });

  const fmt = useMemo(() => {
    const date = new Intl.DateTimeFormat(localeTag(language), { dateStyle: "medium" });
    const time = new Intl.DateTimeFormat(localeTag(language), { timeStyle: "medium" });
    return { date: (ms: number) => date.format(new Date(ms)), time: (ms: number) => time.format(new Date(ms)) };
  }, [language]);

  const toggle = (id: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const finished = summary.completed + summary.failed + summary.cancelled;
  const upload = type === "Upload";
  const ctx: RowContext = { t, type, fmt, narrow: width < NARROW_TABLE, onImport: setImportJob };
  const title = upload ? t("Uploads") : t("Downloads");
  const total = mine.length;
  const line =
    summary.active > 0
      ? t("{count} active • {processed} / {total}", { count: summary.active, processed: formatSize(summary.processedBytes), total: formatSize(summary.totalBytes) })
      : upload
        ? total === 1 ? t("{count} total upload", { count: total }) : t("{count} total uploads", { count: total })
        : total === 1 ? t("{count} total download", { count: total }) : t("{count} total downloads", { count: total });

  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, display: "flex", flexDirection: "column", gap: 2, flex: 1, minHeight: 360 }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1.5 }}>
        {upload ? <UploadOutlined color="primary" /> : <DownloadOutlined color="primary" />}
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography variant="h1">{title}</Typography>
          <Typography variant="body2" sx={{ color: "text.secondary" }} data-testid="transfer-summary">{line}</Typography>
        </Box>
        {finished > 0 && (
          <Button variant="outlined" onClick={() => void useTransferStore.getState().clearCompleted().catch((e) => console.error("Could not clear finished transfers:", e))}>
            {t("Clear Finished")}
          </Button>
        )}
      </Box>
      {total === 0 ? (
        <Box sx={{ textAlign: "center", py: 8 }}>
          <Typography variant="h3" sx={{ mb: 1 }}>{upload ? t("No uploads yet") : t("No downloads yet")}</Typography>
          <Typography sx={{ color: "text.secondary" }}>
            {upload ? t("Upload files to your S3 buckets and they will appear here") : t("Download files from your S3 buckets and they will appear here")}
          </Typography>
        </Box>
      ) : (
        <Box role="table" aria-label={title} sx={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column", border: 1, borderColor: "divider", borderRadius: 3, overflowX: "auto", overflowY: "hidden", bgcolor: "background.paper" }}>
          <Box sx={{ flex: 1, minHeight: 0, minWidth: TABLE_MIN_WIDTH, display: "flex", flexDirection: "column" }}>
            <Box role="row" sx={{ ...GRID, borderBottom: 1, borderColor: "divider", bgcolor: "action.hover", flexShrink: 0 }}>
              {[t("File"), t("Status"), t("Size"), t("Progress"), t("Speed"), t("Started"), t("Finished"), t("Elapsed"), t("Actions")].map((h) => (
                <Typography key={h} role="columnheader" sx={{ px: 1, py: 1, fontSize: 12, fontWeight: 700 }}>{h}</Typography>
              ))}
            </Box>
            <Box ref={scroller} role="rowgroup" sx={{ flex: 1, minHeight: 0, overflowY: "auto", position: "relative" }} data-testid="transfer-list">
              <Box sx={{ height: virtual.getTotalSize(), position: "relative" }}>
                {virtual.getVirtualItems().map((v) => {
                  const it = items[v.index]!;
                  return (
                    <Box key={v.key} data-index={v.index} ref={virtual.measureElement} sx={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}>
                      {it.kind === "heading" ? (
                        <Typography role="row" sx={{ px: 1, py: 0.75, fontSize: 12, fontWeight: 800, color: "text.secondary", bgcolor: "action.selected" }}>{it.text}</Typography>
                      ) : it.kind === "group" ? (
                        <GroupLine group={it.group} ctx={ctx} opened={open.has(it.group.id)} onToggle={() => toggle(it.group.id)} />
                      ) : (
                        <JobLine job={it.job} nested={it.nested} ctx={ctx} />
                      )}
                    </Box>
                  );
                })}
              </Box>
            </Box>
          </Box>
        </Box>
      )}
      {summary.failed + summary.cancelled > 0 && (
        <Typography variant="body2" data-testid="transfer-failures">
          <b>{summary.failed}</b> {t("failed")}
          {summary.cancelled > 0 && ` • ${t("{count} cancelled", { count: summary.cancelled })}`}
        </Typography>
      )}
      {importJob && (
        <UrlImportDialog
          open
          onClose={() => setImportJob(null)}
          view={{ bucket: importJob.bucket, region: importJob.bucket_region ?? "", prefix: "" }}
          {...({ initialPath: importJob.key, initialLimits: importJob.url_import, profileId: importJob.profile_id } as object)}
        />
      )}
    </Box>
  );
}

interface RowContext {
  t: TFunction;
  type: Direction;
  fmt: { date: (ms: number) => string; time: (ms: number) => string };
  narrow: boolean;
  onImport: (job: TransferJob) => void;
}

function Cell({ children, sx }: { children?: ReactNode; sx?: object }) {
  return (
    <Box role="cell" sx={{ px: 1, py: 1, minWidth: 0, fontSize: 12, overflowWrap: "break-word", ...sx }}>
      {children}
    </Box>
  );
}

const toneColor = (tone: Tone) => (tone === "default" ? "inherit" : tone);

function StatusChip({ label, tone, icon, tooltip }: { label: string; tone: Tone; icon?: ReactNode; tooltip?: string }) {
  const chip = <Chip size="small" label={label} color={tone} variant="outlined" icon={icon as never} sx={{ maxWidth: "100%", height: "auto", "& .MuiChip-label": { whiteSpace: "normal", py: 0.25 } }} />;
  return tooltip ? <Tooltip title={tooltip}>{chip}</Tooltip> : chip;
}

function Progress({ value, tone, indeterminate, label }: { value: number; tone: Tone; indeterminate?: boolean; label: string }) {
  return (
    <Box>
      <LinearProgress variant={indeterminate ? "indeterminate" : "determinate"} value={Math.min(100, value)} color={toneColor(tone) as never} sx={{ height: 4, borderRadius: 2 }} />
      <Typography sx={{ fontSize: 11, mt: 0.25 }}>{label}</Typography>
    </Box>
  );
}

function When({ ms, fmt }: { ms: number | null | undefined; fmt: RowContext["fmt"] }) {
  if (!ms) return <>—</>;
  return (
    <>
      <Box>{fmt.date(ms)}</Box>
      <Box sx={{ color: "text.secondary" }}>{fmt.time(ms)}</Box>
    </>
  );
}

function jobTone(job: TransferJob): Tone {
  if (job.status === "Completed") return "success";
  if (job.status === "InProgress") return "info";
  if (failureOf(job.status) !== null) return "error";
  return "default";
}

function elapsedText(t: TFunction, type: Direction, start: number | null | undefined, end: number | null | undefined, running: boolean, fmt: RowContext["fmt"]): string {
  if (start && end && end > 0) return type === "Upload" ? formatElapsedUpload(end - start) : formatElapsedDownload(end - start);
  if (type === "Download" && running && start) {
    const since = runningSince(Date.now() - start);
    if (since === null) return t("Just now");
    if (since === "date") return fmt.date(start);
    return "minutes" in since ? `${since.minutes}m` : `${since.hours}h`;
  }
  return "—";
}

function JobLine({ job, nested, ctx }: { job: TransferJob; nested: boolean; ctx: RowContext }) {
  const { t, type, fmt, narrow } = ctx;
  const upload = type === "Upload";
  const failure = failureOf(job.status);
  const running = job.status === "InProgress";
  const last = job.key.split("/").pop() ?? "";
  const name = upload && last === "" ? job.key : last || job.key;
  const tone = jobTone(job);
  const unknown = upload && isUrlImport(job) && job.total_bytes === 0;
  const percent = jobProgress(job);
  const folder = folderOf(job.key);
  let status: ReactNode;
  if (job.status === "Completed") status = <StatusChip label={t("Completed")} tone="success" icon={narrow ? undefined : <CheckCircleOutline />} />;
  else if (running) status = <StatusChip label={upload ? t("Uploading") : t("Downloading")} tone="info" icon={narrow ? undefined : <TransferActivityIcon type={type} active />} />;
  else if (job.status === "Pending") status = <StatusChip label={t("Pending")} tone="default" icon={narrow ? undefined : <ScheduleIcon />} />;
  else if (failure !== null) status = <StatusChip label={t("Failed")} tone="error" icon={narrow ? undefined : <ErrorOutline />} tooltip={upload ? failure : undefined} />;
  else if (job.status === "Cancelled") status = <StatusChip label={t("Cancelled")} tone="default" icon={narrow ? undefined : <CancelOutlined />} />;
  else status = <StatusChip label={typeof job.status === "string" ? job.status : JSON.stringify(job.status)} tone="default" />;

  return (
    <Box role="row" data-testid="job-row" data-status={typeof job.status === "string" ? job.status : "Failed"} data-key={job.key}
      sx={{ ...GRID, borderBottom: 1, borderColor: "divider", bgcolor: nested ? "action.hover" : undefined }}>
      <Cell sx={{ pl: nested ? 4 : 1 }}>
        <Tooltip title={job.key}>
          <Typography sx={{ fontSize: 12, fontWeight: 600, overflowWrap: "anywhere", fontFamily: nested && !upload ? FONT_MONO : undefined }}>{name}</Typography>
        </Tooltip>
        {!nested && (upload ? <UploadDestinationText destination={{ profileId: job.profile_id, bucket: job.bucket, region: job.bucket_region, folder, key: job.key }} /> : (
          <Typography variant="caption" sx={{ color: "text.secondary" }}>{job.bucket}</Typography>
        ))}
        {running && (
          <Typography variant="caption" sx={{ display: "block", color: "text.secondary" }}>
            {upload && job.phase ? `${transferPhaseLabel(t, job.phase)} · ` : ""}
            {formatTransferSpeed(transferSpeed(job))}
          </Typography>
        )}
        {failure !== null && <Typography variant="caption" sx={{ display: "block", color: "error.main" }}>{failure}</Typography>}
      </Cell>
      <Cell>{status}</Cell>
      <Cell>{formatSize(jobSize(job))}</Cell>
      <Cell>
        <Progress value={percent} tone={tone} indeterminate={unknown && running} label={unknown && job.status !== "Completed" ? t("Unknown") : `${Math.round(percent)}%`} />
      </Cell>
      <Cell>{running ? formatTransferSpeed(transferSpeed(job)) : "-"}</Cell>
      <Cell><When ms={job.created_at} fmt={fmt} /></Cell>
      <Cell><When ms={job.finished_at} fmt={fmt} /></Cell>
      <Cell>{elapsedText(t, type, job.created_at, job.finished_at, running, fmt)}</Cell>
      <Cell sx={{ display: "flex", flexWrap: "wrap", alignItems: "flex-start" }}>
        <JobActions job={job} ctx={ctx} name={name} />
      </Cell>
    </Box>
  );
}

function JobActions({ job, ctx, name }: { job: TransferJob; ctx: RowContext; name: string }) {
  const { t, type } = ctx;
  const [retrying, setRetrying] = useState(false);
  const failed = failureOf(job.status) !== null;
  const retryable = failed || job.status === "Cancelled";
  const retry = async () => {
    setRetrying(true);
    try {
      await useTransferStore.getState().retryJob(job.id);
    } catch (e) {
      if (type === "Upload") toast.error(t("Could not retry transfer"), errorText(e));
      else console.error("Could not retry the download:", e);
    } finally {
      setRetrying(false);
    }
  };
  if (type === "Download") {
    return (
      <>
        <Tooltip title={retryable ? t("Retry") : ""}>
          <span>
            <IconButton size="small" aria-label={t("Retry")} disabled={!retryable || retrying} onClick={() => void retry()}><ReplayIcon sx={{ fontSize: 18 }} /></IconButton>
          </span>
        </Tooltip>
        <CancelTransferButton job={job} />
      </>
    );
  }
  return (
    <>
      {job.status === "Completed" && (
        <UploadDestinationActions destination={{ profileId: job.profile_id, bucket: job.bucket, region: job.bucket_region, folder: folderOf(job.key), key: job.key }} name={name} />
      )}
      {retryable && (
        <Tooltip title={t("Retry")}>
          <span>
            <IconButton size="small" aria-label={t("Retry upload")} disabled={retrying} onClick={() => void retry()}><ReplayIcon sx={{ fontSize: 18 }} /></IconButton>
          </span>
        </Tooltip>
      )}
      <CancelTransferButton job={job} />
      {isUrlImport(job) && isFinished(job.status) && <WebImportActions job={job} ctx={ctx} />}
    </>
  );
}

/** Asks before it cancels; looks the job up again so a job that finished meanwhile is left alone. */
function CancelTransferButton({ job }: { job: TransferJob }) {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const upload = job.transfer_type === "Upload";
  const active = isActive(job.status);
  if (!active && !confirming) return null;
  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      const now = useTransferStore.getState().jobsMap.get(job.id);
      if (now && isActive(now.status)) await useTransferStore.getState().cancelJob(job.id);
      setConfirming(false);
    } catch (e) {
      const error = errorText(e);
      setError(upload ? t("Could not cancel the upload. {error}", { error }) : t("Could not cancel the download. {error}", { error }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Tooltip title={t("Cancel")}>
        <span>
          <IconButton size="small" color="error" aria-label={upload ? t("Cancel upload") : t("Cancel download")} disabled={!active} onClick={() => setConfirming(true)}>
            <CancelOutlined sx={{ fontSize: 18 }} />
          </IconButton>
        </span>
      </Tooltip>
      <ConfirmDialog
        open={confirming}
        onClose={() => !busy && (setConfirming(false), setError(""))}
        onConfirm={() => void confirm()}
        title={upload ? t("Cancel upload?") : t("Cancel download?")}
        message={
          <>
            <Typography sx={{ overflowWrap: "anywhere" }}>
              {upload ? t('Stop uploading "{name}"? You can retry it later.', { name: job.key }) : t('Stop downloading "{name}"? You can retry it later.', { name: job.key })}
            </Typography>
            {error && <Typography sx={{ color: "error.main", mt: 1, overflowWrap: "anywhere" }}>{error}</Typography>}
          </>
        }
        confirmLabel={upload ? t("Cancel upload") : t("Cancel download")}
        cancelLabel={t("Keep transferring")}
        isDestructive
        isLoading={busy}
      />
    </>
  );
}

function WebImportActions({ job, ctx }: { job: TransferJob; ctx: RowContext }) {
  const { t } = ctx;
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const remove = async () => {
    setBusy(true);
    setError("");
    try {
      await useTransferStore.getState().removeJob(job.id);
      setConfirming(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {job.status !== "Completed" && (
        <Tooltip title={t("Edit source and retry")}>
          <IconButton size="small" aria-label={t("Edit import source")} onClick={() => ctx.onImport(job)}><EditOutlined sx={{ fontSize: 18 }} /></IconButton>
        </Tooltip>
      )}
      <Tooltip title={t("Remove from list")}>
        <IconButton size="small" aria-label={t("Remove import from list")} onClick={() => setConfirming(true)}><DeleteOutline sx={{ fontSize: 18 }} /></IconButton>
      </Tooltip>
      <ConfirmDialog
        open={confirming}
        onClose={() => !busy && (setConfirming(false), setError(""))}
        onConfirm={() => void remove()}
        title={t("Remove transfer from list?")}
        message={
          <>
            <Typography>{t("This removes the history entry only. The file in S3 will not be deleted.")}</Typography>
            {error && <Typography sx={{ color: "error.main", mt: 1, overflowWrap: "anywhere" }}>{error}</Typography>}
          </>
        }
        confirmLabel={t("Remove from list")}
        isLoading={busy}
      />
    </>
  );
}

function GroupLine({ group, ctx, opened, onToggle }: { group: GroupRow; ctx: RowContext; opened: boolean; onToggle: () => void }) {
  const { t, type, fmt, narrow } = ctx;
  const upload = type === "Upload";
  const jobs = group.jobs;
  const first = jobs[0]!;
  const fullName = group.name || t("Unknown Group");
  const folder = upload ? uploadedFolder(first.bucket, group.name, jobs.map((j) => j.key)) : "";
  const name = upload
    ? folder.split("/").filter(Boolean).pop() || group.name.replace(/^s3:\/\//, "") || first.bucket
    : group.name.replace(/^s3:\/\//, "") || t("Group");
  const status = groupStatus(t, jobs, type);
  const size = groupSize(jobs);
  const progress = groupProgress(jobs);
  const anyActive = jobs.some((j) => isActive(j.status));
  const running = jobs.some((j) => j.status === "InProgress");
  const started = groupStarted(jobs);
  const ended = groupFinished(jobs);
  const elapsed = started !== null && ended !== null
    ? (upload ? formatElapsedUpload(ended - started) : formatElapsedDownload(ended - started))
    : anyActive ? t("In Progress") : "—";
  const icon = narrow ? undefined : status.tone === "success" ? <CheckCircleOutline /> : status.tone === "info" ? <TransferActivityIcon type={type} active /> : status.tone === "error" ? <ErrorOutline /> : undefined;
  const count = jobs.length;
  return (
    <Box role="row" data-testid="group-row" onClick={onToggle} sx={{ ...GRID, borderBottom: 1, borderColor: "divider", cursor: "pointer", "&:hover": { bgcolor: "action.hover" } }}>
      <Cell sx={{ display: "flex", gap: 0.5, alignItems: "flex-start" }}>
        <IconButton size="small" aria-label={t("expand row")} aria-expanded={opened} onClick={(e) => (e.stopPropagation(), onToggle())} sx={{ p: 0.25 }}>
          {opened ? <KeyboardArrowDown sx={{ fontSize: 18 }} /> : <KeyboardArrowRight sx={{ fontSize: 18 }} />}
        </IconButton>
        <FolderOutlined sx={{ fontSize: 18, color: "primary.main", mt: 0.25 }} />
        <Box sx={{ minWidth: 0 }}>
          <Tooltip title={upload ? name : fullName}>
            <Typography sx={{ fontSize: 12, fontWeight: 700, overflowWrap: "anywhere" }}>{name}</Typography>
          </Tooltip>
          <Typography variant="caption" sx={{ color: "text.secondary", display: "block" }}>
            {count === 1 ? t("{count} file", { count }) : t("{count} files", { count })}
          </Typography>
          {upload && <UploadDestinationText destination={{ profileId: first.profile_id, bucket: first.bucket, region: first.bucket_region, folder }} />}
        </Box>
      </Cell>
      <Cell><StatusChip label={status.label} tone={status.tone} icon={icon} /></Cell>
      <Cell>{formatSize(size)}</Cell>
      <Cell><Progress value={progress} tone={status.tone} label={`${Math.round(progress)}%`} /></Cell>
      <Cell>{running ? formatTransferSpeed(totalTransferSpeed(jobs)) : "-"}</Cell>
      <Cell><When ms={started} fmt={fmt} /></Cell>
      <Cell><When ms={ended} fmt={fmt} /></Cell>
      <Cell>{elapsed}</Cell>
      <Cell>
        <Box onClick={(e) => e.stopPropagation()}>
          {upload && jobs.some((j) => j.status === "Completed") && (
            <UploadDestinationActions destination={{ profileId: first.profile_id, bucket: first.bucket, region: first.bucket_region, folder }} name={name} />
          )}
        </Box>
      </Cell>
    </Box>
  );
}
