// The ransomware guard's report (reasons, planned changes, examples) and the review dialog that
// lets the user release a destination the guard stopped.
import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import FormControlLabel from "@mui/material/FormControlLabel";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableRow from "@mui/material/TableRow";
import Typography from "@mui/material/Typography";
import Checkbox from "@mui/material/Checkbox";
import { BaseDialog } from "../../components/BaseDialog";
import { errorText, syncJobsApi } from "../../lib/api";
import { formatSize } from "../../lib/format";
import { localeTag, useT } from "../../lib/i18n";
import { FONT_MONO } from "../../lib/theme";
import { formatTime, targetState } from "./rules";
import type { GuardReport, PlanSummary } from "./types";

export function GuardReportView({ report }: { report: GuardReport }) {
  const t = useT();
  const n = (v: number) => v.toLocaleString(localeTag());
  const rows: [string, string][] = [
    [t("Files at the source"), `${n(report.source_files)} (${formatSize(report.source_bytes)})`],
    [t("Files at the destination"), n(report.destination_files)],
    [t("Would be added"), n(report.new_files)],
    [t("Would be replaced"), n(report.updated_files)],
    [t("Would be deleted"), n(report.deleted_files)],
  ];
  return (
    <Box>
      {report.reasons.length > 0 && (
        <Box component="ul" sx={{ pl: 2.5, my: 1 }}>
          {report.reasons.map((r, i) => (
            <Typography component="li" key={i} sx={{ fontSize: 13, overflowWrap: "anywhere" }}>{r}</Typography>
          ))}
        </Box>
      )}
      <Table size="small" aria-label={t("Planned changes")} sx={{ my: 1 }}>
        <TableBody>
          {rows.map(([label, value]) => (
            <TableRow key={label}>
              <TableCell sx={{ color: "text.secondary" }}>{label}</TableCell>
              <TableCell align="right">{value}</TableCell>
            </TableRow>
          ))}
        </TableBody>
      </Table>
      {report.samples.length > 0 && (
        <>
          <Typography sx={{ fontSize: 12, fontWeight: 700, mt: 1 }}>{t("Examples")}</Typography>
          <Box sx={{ maxHeight: 160, overflow: "auto", fontFamily: FONT_MONO, fontSize: 12, p: 1, borderRadius: 1, bgcolor: "action.hover", overflowWrap: "anywhere", wordBreak: "break-all" }}>
            {report.samples.map((s, i) => (
              <div key={i}>{s}</div>
            ))}
          </Box>
        </>
      )}
    </Box>
  );
}

export interface GuardReviewProps {
  plan: PlanSummary | null;
  targetId: string | null;
  onClose: () => void;
  onApproved: () => void;
}

export function GuardReviewDialog({ plan, targetId, onClose, onApproved }: GuardReviewProps) {
  const t = useT();
  const [checked, setChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const open = plan !== null && targetId !== null;
  useEffect(() => {
    setChecked(false);
    setError("");
  }, [plan?.id, targetId]);
  const target = plan?.spec.targets.find((x) => x.id === targetId);
  const blocked = plan && targetId ? targetState(plan, targetId).blocked : null;
  if (!open || !plan || !blocked) return null;
  const encrypted = target?.engine === "encrypted";
  const time = formatTime(blocked.at);
  const approve = async () => {
    setBusy(true);
    setError("");
    try {
      await syncJobsApi.approveBlocked(plan.id, targetId);
      setBusy(false);
      onApproved();
    } catch (e) {
      setBusy(false);
      setError(errorText(e));
    }
  };
  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      maxWidth="md"
      title={t("Stopped: {name}", { name: plan.spec.name })}
      actions={
        <>
          <Button variant="contained" onClick={onClose} disabled={busy}>{t("Keep it stopped")}</Button>
          <Button color="error" variant="outlined" disabled={!checked || busy} onClick={() => void approve()}>
            {busy ? t("Starting…") : t("Continue with these changes")}
          </Button>
        </>
      }
    >
      <Alert severity="error" sx={{ mb: 1.5 }}>
        {encrypted
          ? t("On {time} the ransomware guard flagged the changes in this snapshot. The snapshot was saved like any other, earlier snapshots are untouched, and removing old snapshots is paused.", { time })
          : t("On {time} the ransomware guard stopped this run before anything was written. The destination still holds the previous files.", { time })}
      </Alert>
      <GuardReportView report={blocked.report} />
      <Typography sx={{ fontSize: 13, mt: 1.5 }}>
        {t("If you or your team made these changes on purpose (for example, reorganised or re-exported many files), continue. If not, keep it stopped: check the computer or server for ransomware, disconnect it from the network, and restore the files from object storage as they were before (Restore or download).")}
      </Typography>
      <Typography sx={{ fontSize: 13, mt: 1 }}>
        {encrypted
          ? t("Scheduled runs of this plan wait until you decide. Continuing runs the plan again and then removes snapshots past the retention policy, so restore anything you need from the earlier snapshots first.")
          : t("Scheduled runs to this destination wait until you decide. Continuing still keeps every replaced or deleted file in the archive or as an old version in object storage.")}
      </Typography>
      <FormControlLabel
        sx={{ mt: 1 }}
        control={<Checkbox checked={checked} disabled={busy} onChange={(e) => setChecked(e.target.checked)} inputProps={{ "aria-label": t("I checked these files") }} />}
        label={t("I checked these files and the changes are ours.")}
      />
      {error && <Alert severity="error" sx={{ mt: 1 }}>{error}</Alert>}
    </BaseDialog>
  );
}
