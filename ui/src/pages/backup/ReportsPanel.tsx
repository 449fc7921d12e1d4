// The central reports tab: where this computer publishes its backup status, under which name,
// and the overview of every computer that reports to that folder, with its CSV export.
import { useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import Paper from "@mui/material/Paper";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { errorText, fileDialogs, syncJobsApi } from "../../lib/api";
import { useNow } from "../../lib/clock";
import { useT } from "../../lib/i18n";
import { toast, useProfileStore } from "../../lib/stores";
import { QueltFolderPicker, type BucketFolder } from "./pickers";
import { CSV_FILE_NAME, machineProblems, machineWideProblems, overviewCsv, planProblems, reportDestination, reportPlanCount, type Problem } from "./reportRules";
import { dataKindLabel, engineLabel, relativeTimeSince, statusColor, statusLabel } from "./rules";
import type { BackupSettings, MachineReport, QueltPlace, Reporting } from "./types";

export const MAX_MACHINE_NAME = 120;
const DEFAULT_REPORT_PREFIX = "quelt-data-reports/";

export interface ReportsPanelProps {
  settings: BackupSettings;
  onSaved: (reporting: Reporting) => void;
}

function ProblemLines({ problems }: { problems: Problem[] }) {
  return (
    <>
      {problems.map((p, i) => (
        <Typography key={i} sx={{ fontSize: 13, color: p.severity === "error" ? "error.main" : "warning.main" }}>{p.text}</Typography>
      ))}
    </>
  );
}

function MachineBox({ report, now, open, onToggle }: { report: MachineReport; now: number; open: boolean; onToggle: () => void }) {
  const t = useT();
  const problems = machineProblems(report, now);
  const error = problems.some((p) => p.severity === "error");
  const caption = [
    t("{count} plan(s)", { count: reportPlanCount(report) }),
    `${report.os} · Quelt Secure Data ${report.app_version}`,
    t("reported {when}", { when: relativeTimeSince(report.published_at, now) }),
  ].join(" · ");
  return (
    <Paper variant="outlined" data-testid="machine-report" sx={{ p: 1.5 }}>
      <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1, alignItems: "center" }}>
        <Box sx={{ flex: "1 1 240px", minWidth: 0 }}>
          <Typography sx={{ fontSize: 14, fontWeight: 700, overflowWrap: "anywhere" }}>{report.machine_name}</Typography>
          <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>{caption}</Typography>
        </Box>
        {problems.length > 0 ? (
          <Chip size="small" color={error ? "error" : "warning"} label={t("{count} to check", { count: problems.length })} />
        ) : (
          <Chip size="small" color="success" label={t("All good")} />
        )}
        <Button size="small" onClick={onToggle}>{open ? t("Hide details") : t("Show details")}</Button>
      </Box>
      {open && (
        <Stack spacing={1.25} sx={{ mt: 1.25 }}>
          <ProblemLines problems={machineWideProblems(report, now)} />
          {report.plans.map((plan, i) => (
            <Box key={`${plan.id}/${plan.target_id}/${i}`} sx={{ borderTop: 1, borderColor: "divider", pt: 1 }}>
              <Stack direction="row" spacing={0.75} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 0.5 }}>
                <Typography sx={{ fontSize: 13, fontWeight: 600, overflowWrap: "anywhere" }}>{plan.name}</Typography>
                <Chip size="small" variant="outlined" label={dataKindLabel(plan.data_kind)} />
                <Chip size="small" variant="outlined" label={engineLabel(plan.engine)} />
                {plan.last_status && <Chip size="small" color={statusColor(plan.last_status)} label={statusLabel(plan.last_status)} />}
              </Stack>
              <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>
                {`${plan.source} → ${reportDestination(plan)} · ${t("Last success {when}", { when: relativeTimeSince(plan.last_success_at, now) })}`}
              </Typography>
              <ProblemLines problems={planProblems(plan, now)} />
            </Box>
          ))}
        </Stack>
      )}
    </Paper>
  );
}

export function ReportsPanel({ settings, onSaved }: ReportsPanelProps) {
  const t = useT();
  const activeProfile = useProfileStore((s) => s.activeProfileId);
  const saved = settings.reporting.place ?? null;
  const [folder, setFolder] = useState<BucketFolder>(() => saved ?? { profile_id: activeProfile ?? "", bucket: "", prefix: DEFAULT_REPORT_PREFIX });
  const [name, setName] = useState(() => settings.reporting.machine_name || settings.host_name);
  const [busy, setBusy] = useState(false);
  const [reports, setReports] = useState<MachineReport[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [openMachine, setOpenMachine] = useState<string | null>(null);
  const on = saved !== null;
  const reporting = settings.reporting;
  // Taken again with each overview and each report of this computer, whose times it shows.
  const now = useNow(reports, reporting);

  const save = async (place: QueltPlace | null) => {
    setBusy(true);
    try {
      const result = (await syncJobsApi.saveReporting(place, name)) as Reporting;
      onSaved(result);
      if (place) {
        try {
          const published = await syncJobsApi.publishReport();
          if (typeof published === "number") toast.success(t("This computer reported to the central folder"));
        } catch (e) {
          toast.error(errorText(e));
        }
      } else {
        toast.success(t("Central reports turned off on this computer"));
      }
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const load = async () => {
    setLoading(true);
    setLoadError("");
    try {
      setReports(((await syncJobsApi.listMachines()) as MachineReport[]) ?? []);
    } catch (e) {
      setLoadError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  const exportCsv = async () => {
    if (!reports) return;
    try {
      const path = await fileDialogs.saveFile(t("Export CSV"), CSV_FILE_NAME, [{ name: "CSV", extensions: ["csv"] }]);
      if (path === null) return;
      await syncJobsApi.saveCsv(path, overviewCsv(reports, Date.now()));
      toast.success(t("Overview saved"));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <Stack spacing={2}>
      <Paper variant="outlined" sx={{ p: 2 }}>
        <Typography component="h2" sx={{ fontSize: 15, fontWeight: 800 }}>{t("Central reports")}</Typography>
        <Typography sx={{ fontSize: 13, color: "text.secondary", mt: 0.5, mb: 2 }}>
          {t("Every computer with Quelt Secure Data writes the status of its backups, and a record of every run and restore test, to one bucket folder. Anyone with access to that folder sees all computers here. No server is needed; turn on versioning and Object Lock for that bucket so the records cannot be altered.")}
        </Typography>
        <Stack spacing={2}>
          <QueltFolderPicker value={folder} allowNew onChange={setFolder} />
          <TextField
            size="small"
            label={t("This computer in the reports")}
            value={name}
            onChange={(e) => setName(e.target.value.slice(0, MAX_MACHINE_NAME))}
            helperText={t("Shown in the overview; the computer name by default.")}
            slotProps={{ htmlInput: { maxLength: MAX_MACHINE_NAME } }}
          />
          <Stack direction="row" spacing={1} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
            <Button variant="contained" disabled={busy || !folder.profile_id || !folder.bucket} onClick={() => void save({ ...folder })}>
              {on ? t("Save and report now") : t("Turn on central reports")}
            </Button>
            {on && <Button disabled={busy} onClick={() => void save(null)}>{t("Turn off")}</Button>}
            {on && reporting.last_published_at ? (
              <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{t("Last report {when}", { when: relativeTimeSince(reporting.last_published_at, now) })}</Typography>
            ) : null}
          </Stack>
          {on && reporting.last_error && <Alert severity="warning">{t("The last report could not be written: {error}", { error: reporting.last_error })}</Alert>}
        </Stack>
      </Paper>

      {on && (
        <Stack spacing={1.25}>
          <Stack direction="row" spacing={1} sx={{ alignItems: "center", flexWrap: "wrap", rowGap: 1 }}>
            <Typography component="h2" sx={{ fontSize: 15, fontWeight: 800, flex: 1 }}>{t("All computers")}</Typography>
            <Button variant="outlined" disabled={loading} onClick={() => void load()}>{reports ? t("Refresh") : t("Load the overview")}</Button>
            <Button variant="outlined" disabled={!reports || reports.length === 0} onClick={() => void exportCsv()}>{t("Export CSV")}</Button>
          </Stack>
          {loading && (
            <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
              <CircularProgress size={18} />
              <Typography>{t("Loading…")}</Typography>
            </Stack>
          )}
          {loadError && <Alert severity="error">{loadError}</Alert>}
          {reports && reports.length === 0 && <Typography sx={{ color: "text.secondary" }}>{t("No computer has reported to this folder yet.")}</Typography>}
          {reports?.map((r) => (
            <MachineBox key={r.machine_id} report={r} now={now} open={openMachine === r.machine_id} onToggle={() => setOpenMachine(openMachine === r.machine_id ? null : r.machine_id)} />
          ))}
        </Stack>
      )}
    </Stack>
  );
}
