// The history tab: every run, or one plan's, newest as the back end orders them, with the guard
// report of each run on demand.
import { useState } from "react";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Paper from "@mui/material/Paper";
import Stack from "@mui/material/Stack";
import Typography from "@mui/material/Typography";
import { useT } from "../../lib/i18n";
import { GuardReportView } from "./GuardReview";
import { countsText, durationText, runsShown } from "./history";
import { formatTime, placeKindLabel, placeLabel, statusColor, statusLabel, triggerLabel } from "./rules";
import type { ConnectionSummary, PlanSummary, ProfileRef, RunRecord } from "./types";

export interface HistoryTabProps {
  history: RunRecord[];
  plans: PlanSummary[];
  connections: ConnectionSummary[];
  profiles: ProfileRef[];
  filter: string | null;
  onClearFilter: () => void;
}

function RunBox({ run, props }: { run: RunRecord; props: HistoryTabProps }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const target = run.job_id && run.target_id ? props.plans.find((p) => p.id === run.job_id)?.spec.targets.find((x) => x.id === run.target_id) : undefined;
  const where = target ? ` → ${placeKindLabel(target.destination, props.connections)} · ${placeLabel(target.destination, props.connections, props.profiles)}` : "";
  const line = [triggerLabel(run.trigger), formatTime(run.started_at)];
  if (run.finished_at != null) line.push(durationText(run.started_at, run.finished_at));
  const counts = countsText(run);
  return (
    <Paper variant="outlined" data-testid="history-run" sx={{ p: 1.5 }}>
      <Stack direction="row" spacing={1} sx={{ alignItems: "center", minWidth: 0 }}>
        <Chip size="small" color={statusColor(run.status)} label={statusLabel(run.status)} />
        <Typography sx={{ fontSize: 13, fontWeight: 600, overflowWrap: "anywhere", minWidth: 0 }}>{run.name}{where}</Typography>
      </Stack>
      <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 0.5 }}>{line.join(" · ")}</Typography>
      {run.message && <Typography sx={{ fontSize: 13, mt: 0.5, overflowWrap: "anywhere", whiteSpace: "pre-wrap" }}>{run.message}</Typography>}
      {counts && <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 0.5 }}>{counts}</Typography>}
      {run.guard && (
        <>
          <Button size="small" sx={{ mt: 0.5, px: 0 }} onClick={() => setOpen(!open)}>{open ? t("Hide details") : t("Show details")}</Button>
          {open && (
            <Box sx={{ mt: 0.5 }}>
              <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("Ransomware guard")}</Typography>
              {run.guard.reasons.length === 0 && <Typography sx={{ fontSize: 13 }}>{t("No warning signs.")}</Typography>}
              <GuardReportView report={run.guard} />
            </Box>
          )}
        </>
      )}
    </Paper>
  );
}

export function HistoryTab(props: HistoryTabProps) {
  const t = useT();
  const runs = runsShown(props.history, props.filter);
  const planName = props.filter === null ? null : (props.plans.find((p) => p.id === props.filter)?.spec.name ?? t("deleted"));
  return (
    <Stack spacing={1.25}>
      {planName !== null && (
        <Box>
          <Chip label={t("Plan: {name}", { name: planName })} onDelete={props.onClearFilter} />
        </Box>
      )}
      {runs.length === 0 ? (
        <Typography sx={{ color: "text.secondary", py: 2 }}>{t("No runs yet.")}</Typography>
      ) : (
        runs.map((run) => <RunBox key={run.id} run={run} props={props} />)
      )}
    </Stack>
  );
}
