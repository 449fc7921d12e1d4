import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import LinearProgress from "@mui/material/LinearProgress";
import Link from "@mui/material/Link";
import Paper from "@mui/material/Paper";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import CancelOutlined from "@mui/icons-material/CancelOutlined";
import CheckCircleOutline from "@mui/icons-material/CheckCircleOutline";
import CloseIcon from "@mui/icons-material/Close";
import ErrorOutline from "@mui/icons-material/ErrorOutline";
import ExpandLess from "@mui/icons-material/ExpandLess";
import ExpandMore from "@mui/icons-material/ExpandMore";
import { useT } from "../lib/i18n";
import {
  displayLocation, failureOf, fileNameOf, folderOf, formatTransferSpeed, isActive, isFinished, isUrlImport, jobPercent, panelRows,
  s3Uri, totalTransferSpeed, transferPhaseLabel, transferSpeed, useTransferStore, type TransferJob,
} from "../lib/transfers";

/** A tray with an arrow up (upload) or down (download); the arrow moves while active. */
export function TransferActivityIcon({ type, active }: { type: string; active: boolean }) {
  const up = type === "Upload";
  return (
    <Box component="svg" viewBox="0 0 24 24" aria-hidden sx={{ width: 16, height: 16, flexShrink: 0, color: active ? "primary.main" : "text.disabled" }}>
      <path d="M4 15v4h16v-4" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
      <Box
        component="g"
        sx={active ? {
          "@keyframes quelt-arrow": { "0%,100%": { transform: "translateY(0)", opacity: 1 }, "50%": { transform: `translateY(${up ? -2 : 2}px)`, opacity: 0.5 } },
          animation: "quelt-arrow 1.8s ease-in-out infinite",
          "@media (prefers-reduced-motion: reduce)": { animation: "none" },
        } : undefined}
      >
        <path d={up ? "M12 14V4M8 8l4-4 4 4" : "M12 4v10M8 10l4 4 4-4"} fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
      </Box>
    </Box>
  );
}

function Row({ job }: { job: TransferJob }) {
  const t = useT();
  const failure = failureOf(job.status);
  const running = job.status === "InProgress";
  const unknownTotal = isUrlImport(job) && job.total_bytes === 0 && job.status !== "Completed";
  const percent = jobPercent(job);
  const icon =
    job.status === "Completed" ? <CheckCircleOutline sx={{ fontSize: 16, color: "success.main" }} /> :
    job.status === "Cancelled" ? <CancelOutlined sx={{ fontSize: 16, color: "text.disabled" }} /> :
    failure !== null ? <ErrorOutline sx={{ fontSize: 16, color: "error.main" }} /> :
    <TransferActivityIcon type={job.transfer_type} active={running} />;
  return (
    <Box sx={{ py: 0.75, borderBottom: 1, borderColor: "divider" }} data-testid="transfer-row" data-status={typeof job.status === "string" ? job.status : "Failed"}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 0.75 }}>
        {icon}
        <Tooltip title={failure ?? s3Uri(job.bucket, job.key)}>
          <Typography noWrap sx={{ flex: 1, minWidth: 0, fontSize: 12, fontWeight: 600 }}>{fileNameOf(job.key)}</Typography>
        </Tooltip>
        <Typography sx={{ fontSize: 11, color: "text.secondary", whiteSpace: "nowrap" }}>
          {running ? `${formatTransferSpeed(transferSpeed(job))} · ` : ""}
          {unknownTotal ? t("Unknown") : `${percent}%`}
        </Typography>
      </Box>
      {job.transfer_type === "Upload" && (
        <Tooltip title={s3Uri(job.bucket, job.key)}>
          <Typography noWrap sx={{ fontSize: 11, color: "text.secondary", pl: 2.75 }}>{t("To {path}", { path: displayLocation(job.bucket, folderOf(job.key)) })}</Typography>
        </Tooltip>
      )}
      {running && job.phase && <Typography sx={{ fontSize: 11, color: "text.secondary", pl: 2.75 }}>{transferPhaseLabel(t, job.phase)}</Typography>}
      <LinearProgress
        variant={unknownTotal && running ? "indeterminate" : "determinate"}
        value={percent}
        color={failure !== null ? "error" : job.status === "Completed" ? "success" : "primary"}
        sx={{ height: 2, mt: 0.5 }}
      />
      {failure !== null && <Typography sx={{ fontSize: 11, color: "error.main", overflowWrap: "anywhere" }}>{failure}</Typography>}
    </Box>
  );
}

/**
 * The latest transfers. The frame docks it below the page, at the bottom right above the status
 * bar: the page ends above it, so it never covers a control. Folded it is its header alone.
 */
export function TransfersPanel({ filterType }: { filterType?: string }) {
  const t = useT();
  const all = useTransferStore((s) => s.jobs);
  const open = useTransferStore((s) => s.isPanelOpen);
  const hidden = useTransferStore((s) => s.isPanelHidden);
  const { togglePanel, hidePanel, clearCompleted } = useTransferStore.getState();
  const jobs = filterType ? all.filter((j) => j.transfer_type === filterType) : all;
  if (jobs.length === 0 || hidden) return null;
  const active = jobs.filter((j) => isActive(j.status));
  const finished = jobs.filter((j) => isFinished(j.status));
  return (
    <Paper
      data-testid="transfers-panel"
      component="aside"
      aria-label={t("Transfers")}
      sx={{ alignSelf: "flex-end", flexShrink: 0, width: 320, maxWidth: "calc(100% - 48px)", mr: 3, mt: 0.5, mb: 0.5, borderRadius: 4, border: 1, borderColor: "divider", overflow: "hidden" }}
    >
      <Box onClick={togglePanel} sx={{ display: "flex", alignItems: "center", gap: 1, px: 1.5, py: 1, cursor: "pointer" }}>
        <TransferActivityIcon type={active[0]?.transfer_type ?? "Upload"} active={active.length > 0} />
        <Typography sx={{ fontWeight: 800, fontSize: 13 }}>{t("Transfers")}</Typography>
        <Typography sx={{ fontSize: 11, color: "text.secondary", flex: 1 }} data-testid="transfers-count">
          {active.length > 0 ? t("{count} active", { count: active.length }) : finished.length > 0 ? t("{count} finished", { count: finished.length }) : ""}
        </Typography>
        <IconButton size="small" aria-label={open ? t("Collapse transfers") : t("Expand transfers")} onClick={(e) => (e.stopPropagation(), togglePanel())}>
          {open ? <ExpandMore sx={{ fontSize: 16 }} /> : <ExpandLess sx={{ fontSize: 16 }} />}
        </IconButton>
        <IconButton size="small" aria-label={t("Hide transfers")} onClick={(e) => (e.stopPropagation(), hidePanel())}>
          <CloseIcon sx={{ fontSize: 14 }} />
        </IconButton>
      </Box>
      {active.length > 0 &&
        (["Upload", "Download"] as const)
          .filter((d) => active.some((j) => j.transfer_type === d))
          .map((d) => (
            <Box key={d} sx={{ display: "flex", alignItems: "center", gap: 1, px: 1.5, pb: 0.5 }}>
              <TransferActivityIcon type={d} active={active.some((j) => j.transfer_type === d && j.status === "InProgress")} />
              <Typography sx={{ fontSize: 11, color: "text.secondary" }}>
                {t(d === "Upload" ? "Upload: {speed}" : "Download: {speed}", { speed: formatTransferSpeed(totalTransferSpeed(active, d)) })}
              </Typography>
            </Box>
          ))}
      {open && (
        <Box sx={{ maxHeight: "min(200px, 22vh)", overflowY: "auto", px: 1.5 }}>
          {panelRows(jobs).map((j) => (
            <Row key={j.id} job={j} />
          ))}
        </Box>
      )}
      {open && finished.length > 0 && (
        <Box sx={{ px: 1.5, py: 0.75, textAlign: "right" }}>
          <Link component="button" underline="hover" sx={{ fontSize: 11 }} onClick={() => void clearCompleted().catch((e) => console.error(e))}>
            {t("Clear finished")}
          </Link>
        </Box>
      )}
    </Paper>
  );
}
