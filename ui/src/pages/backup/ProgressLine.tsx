// The progress line of a running run: a bar (indeterminate until sizes are known) and its caption.
// `RunProgressLine` follows one run's live progress on its own, so an event redraws that line only.
import Box from "@mui/material/Box";
import LinearProgress from "@mui/material/LinearProgress";
import Typography from "@mui/material/Typography";
import { useLanguage } from "../../lib/i18n";
import { progressView, useRunProgress } from "./progress";
import type { SyncProgress } from "./types";

export function ProgressLine({ progress }: { progress: SyncProgress | null | undefined }) {
  useLanguage();
  const view = progressView(progress);
  return (
    <Box sx={{ mt: 1 }}>
      {view.value === null ? (
        <LinearProgress aria-label={view.caption || undefined} />
      ) : (
        <LinearProgress variant="determinate" value={view.value} aria-label={view.caption} />
      )}
      {view.caption && (
        <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 0.5, overflowWrap: "anywhere" }} data-testid="progress-caption">
          {view.caption}
        </Typography>
      )}
    </Box>
  );
}

/** The progress line of run `runId`: its live progress, or `fallback` until the first event. */
export function RunProgressLine({ runId, fallback }: { runId: string; fallback: SyncProgress | null }) {
  return <ProgressLine progress={useRunProgress(runId, fallback)} />;
}
