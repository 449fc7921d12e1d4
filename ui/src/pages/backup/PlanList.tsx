// The plans tab: the 3-2-1 table, then one card per plan with a row per destination (its
// schedule, state, progress, guard stop and key-file reminder). Actions go up to the page.
// Cards and table rows are memoised on what they show, and a running row follows its own run's
// progress, so a progress event or a dialog of the page redraws nothing else of a long list.
// Both lists draw only the rows and cards in and near the window (as the page scrolls), and a
// mark's tooltip is made when the pointer first comes over it.
import { memo, useCallback, useMemo, useRef } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Paper from "@mui/material/Paper";
import Stack from "@mui/material/Stack";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableContainer from "@mui/material/TableContainer";
import TableHead from "@mui/material/TableHead";
import TableRow from "@mui/material/TableRow";
import Typography from "@mui/material/Typography";
import { alpha, type SxProps, type Theme } from "@mui/material/styles";
import CheckCircleOutlined from "@mui/icons-material/CheckCircleOutlined";
import CloudOutlined from "@mui/icons-material/CloudOutlined";
import ComputerOutlined from "@mui/icons-material/ComputerOutlined";
import DnsOutlined from "@mui/icons-material/DnsOutlined";
import ErrorOutlineOutlined from "@mui/icons-material/ErrorOutlineOutlined";
import { useT } from "../../lib/i18n";
import { HoverTooltip } from "./HoverTooltip";
import { usePageList } from "./pageVirtual";
import { RunProgressLine } from "./ProgressLine";
import { cardFlags, protectionKey, rowState, threeTwoOne, type Mark, type OldVersionsLabel } from "./listRules";
import {
  describeSchedule, placeKindLabel, placeLabel, relativeTime, relativeTimeSince, sourceKindLabel, sourceLabel, statusColor, statusLabel, storageLabel, targetState,
} from "./rules";
import type { BucketProtection, CollectorEntry, ConnectionSummary, PlanSummary, ProfileRef, RepositorySummary, Target } from "./types";

export interface PlanActions {
  run(plan: PlanSummary, targetId: string | null): void;
  cancel(plan: PlanSummary, targetId: string | null): void;
  toggle(plan: PlanSummary): void;
  edit(plan: PlanSummary): void;
  remove(plan: PlanSummary): void;
  review(plan: PlanSummary, targetId: string): void;
  history(plan: PlanSummary): void;
  saveKey(repository: RepositorySummary): void;
}

export interface PlanListProps {
  plans: PlanSummary[];
  connections: ConnectionSummary[];
  profiles: ProfileRef[];
  repositories: RepositorySummary[];
  /** Read by the source labels (a collector's name): a new list draws them again. */
  collectors: CollectorEntry[];
  protection: ReadonlyMap<string, BucketProtection | null>;
  now: number;
  actions: PlanActions;
}

/** What one card shows: a change of any of these draws that card again. */
type CardProps = Pick<PlanListProps, "connections" | "profiles" | "repositories" | "collectors" | "now" | "actions"> & { plan: PlanSummary };

const destinationLabel = (target: Target, connections: ConnectionSummary[], profiles: ProfileRef[]) =>
  `${placeKindLabel(target.destination, connections)} · ${placeLabel(target.destination, connections, profiles)}`;

function DestinationIcon({ target }: { target: Target }) {
  const sx = { fontSize: 18, color: "text.secondary", mt: "2px" };
  if (target.destination.kind === "local") return <ComputerOutlined sx={sx} />;
  if (target.destination.kind === "storage") return <CloudOutlined sx={sx} />;
  return <DnsOutlined sx={sx} />;
}

function DestinationRow({ plan, target, props }: { plan: PlanSummary; target: Target; props: CardProps }) {
  const t = useT();
  const { connections, profiles, repositories, now, actions } = props;
  const row = rowState(plan, target, repositories, now);
  const state = targetState(plan, target.id);
  const last = state.last_run;
  const label = destinationLabel(target, connections, profiles);
  const encrypted = target.engine === "encrypted";
  return (
    <Box data-testid="destination-row" sx={{ py: 1.25, borderTop: 1, borderColor: "divider" }}>
      <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", md: "minmax(0, 2.2fr) minmax(0, 1.4fr) minmax(0, 1.4fr) auto" }, gap: 1.5, alignItems: "start" }}>
        <Stack direction="row" spacing={1} sx={{ minWidth: 0 }}>
          <DestinationIcon target={target} />
          <Box sx={{ minWidth: 0 }}>
            <Typography sx={{ fontSize: 13, fontWeight: 600, overflowWrap: "anywhere" }}>→ {label}</Typography>
            <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{storageLabel(plan.spec.source, target)}</Typography>
          </Box>
        </Stack>
        <Box sx={{ minWidth: 0 }}>
          <Typography sx={{ fontSize: 13 }}>{describeSchedule(target.schedule)}</Typography>
          <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
            {row.next === "next"
              ? t("Next run {when}", { when: relativeTime(state.next_run, now) })
              : row.next === "manual"
                ? t("Runs only when you start it")
                : t("No run scheduled")}
          </Typography>
        </Box>
        <Stack direction="row" spacing={0.75} role="status" sx={{ flexWrap: "wrap", rowGap: 0.5, alignItems: "center", minWidth: 0 }}>
          {row.run ? (
            <Chip size="small" color="info" label={t("Running")} />
          ) : last ? (
            <>
              <Chip size="small" color={statusColor(last.status)} label={statusLabel(last.status)} />
              <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{relativeTimeSince(last.finished_at ?? last.started_at, now)}</Typography>
            </>
          ) : (
            <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("Not run yet.")}</Typography>
          )}
          {row.overdue && <Chip size="small" color="warning" variant="outlined" label={t("Overdue")} />}
        </Stack>
        <Box>
          {row.run ? (
            <Button size="small" onClick={() => actions.cancel(plan, target.id)}>{t("Cancel run")}</Button>
          ) : (
            <Button size="small" variant="outlined" onClick={() => actions.run(plan, target.id)}>{t("Run now")}</Button>
          )}
        </Box>
      </Box>
      {row.run && <RunProgressLine runId={row.run.run_id} fallback={row.progress} />}
      {encrypted && row.repository && !row.repository.key_saved_at && (
        <Alert severity="warning" sx={{ mt: 1 }} action={<Button size="small" color="inherit" onClick={() => actions.saveKey(row.repository!)}>{t("Save key file")}</Button>}>
          {t("Save the key file of the encrypted backup in {place} and keep it offline. Without it the backup cannot be restored on another computer.", { place: placeLabel(target.destination, connections, profiles) })}
        </Alert>
      )}
      {row.blocked && state.blocked && (
        <Alert severity="error" sx={{ mt: 1 }} action={<Button size="small" color="inherit" onClick={() => actions.review(plan, target.id)}>{t("Review")}</Button>}>
          {encrypted
            ? t("The ransomware guard flagged the changes {when}. The snapshot was saved and older snapshots are kept; removing old snapshots waits for your review.", { when: relativeTimeSince(state.blocked.at, now) })
            : t("Stopped by the ransomware guard {when}. Nothing was written; scheduled runs are waiting for your review.", { when: relativeTimeSince(state.blocked.at, now) })}
        </Alert>
      )}
      {row.message && <Typography sx={{ fontSize: 12, color: "text.secondary", mt: 0.75, overflowWrap: "anywhere", whiteSpace: "pre-wrap" }}>{row.message}</Typography>}
    </Box>
  );
}

const PlanCard = memo(function PlanCard(props: CardProps) {
  const t = useT();
  const { plan } = props;
  const { connections, profiles, actions } = props;
  const flags = cardFlags(plan);
  const count = plan.spec.targets.length;
  return (
    <Paper variant="outlined" data-testid="plan-card" aria-label={plan.spec.name} sx={{ p: 2 }}>
      <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1.5, alignItems: "flex-start", justifyContent: "space-between" }}>
        <Box sx={{ minWidth: 0, flex: "1 1 280px" }}>
          <Typography component="h3" sx={{ fontSize: 15, fontWeight: 800, overflowWrap: "anywhere" }}>{plan.spec.name}</Typography>
          <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>{sourceLabel(plan.spec.source, connections, profiles)}</Typography>
          <Stack direction="row" spacing={0.75} sx={{ mt: 0.75, flexWrap: "wrap", rowGap: 0.5 }}>
            <Chip size="small" variant="outlined" label={sourceKindLabel(plan.spec.source, connections)} />
            <Chip size="small" variant="outlined" label={t("{count} destination(s)", { count })} />
            {flags.paused && <Chip size="small" color="warning" label={t("Paused")} />}
          </Stack>
        </Box>
        <Stack direction="row" spacing={0.5} sx={{ flexWrap: "wrap", rowGap: 0.5 }}>
          {flags.runAll && <Button size="small" variant="contained" disabled={flags.allRunning} onClick={() => actions.run(plan, null)}>{t("Run all now")}</Button>}
          {flags.running && <Button size="small" onClick={() => actions.cancel(plan, null)}>{t("Cancel runs")}</Button>}
          {flags.pauseResume && <Button size="small" onClick={() => actions.toggle(plan)}>{plan.enabled ? t("Pause") : t("Resume")}</Button>}
          <Button size="small" disabled={flags.running} onClick={() => actions.edit(plan)}>{t("Edit")}</Button>
          <Button size="small" onClick={() => actions.history(plan)}>{t("History")}</Button>
          <Button size="small" color="error" disabled={flags.running} onClick={() => actions.remove(plan)}>{t("Delete")}</Button>
        </Stack>
      </Box>
      <Box sx={{ mt: 1.5 }}>
        {plan.spec.targets.map((target) => (
          <DestinationRow key={target.id} plan={plan} target={target} props={props} />
        ))}
      </Box>
    </Paper>
  );
});

function MarkCell({ mark, label, t }: { mark: Mark; label: string; t: ReturnType<typeof useT> }) {
  if (mark === null)
    return (
      <HoverTooltip title={label}>
        <Typography component="span" sx={{ color: "text.secondary" }}>–</Typography>
      </HoverTooltip>
    );
  const name = mark ? t("{label}: yes", { label }) : t("{label}: no", { label });
  // describeChild: the tooltip describes the mark, so its accessible name stays "{label}: yes".
  return (
    <HoverTooltip title={label} describeChild>
      {mark ? <CheckCircleOutlined titleAccess={name} color="success" sx={{ fontSize: 18 }} /> : <ErrorOutlineOutlined titleAccess={name} color="warning" sx={{ fontSize: 18 }} />}
    </HoverTooltip>
  );
}

type TableProps = Pick<PlanListProps, "plans" | "connections" | "profiles" | "collectors" | "protection" | "now">;

/** One row of the 3-2-1 table: a destination of a plan. */
interface TableLine {
  key: string;
  plan: PlanSummary;
  target: Target;
}

/** The table's own sideways scroll bar, plainer than the page's thin ones. */
const TABLE_SCROLL: SxProps<Theme> = (theme) => {
  const thumb = alpha(theme.palette.text.primary, 0.4);
  return { overflowX: "auto", scrollbarColor: `${thumb} transparent`, "&::-webkit-scrollbar": { height: 8 }, "&::-webkit-scrollbar-thumb": { background: thumb, borderRadius: 4 } };
};

/** Estimated heights before a row or card is drawn and measured. */
const TABLE_ROW_HEIGHT = 53;
const cardHeight = (plan: PlanSummary) => 118 + 78 * plan.spec.targets.length;
const CARD_GAP = 16;

type RowProps = Pick<TableProps, "plans" | "connections" | "profiles" | "now"> & {
  line: TableLine;
  index: number;
  protection: BucketProtection | null | undefined;
  measure(el: Element | null): void;
};

const ThreeTwoOneRow = memo(function ThreeTwoOneRow({ line, index, plans, connections, profiles, protection, now, measure }: RowProps) {
  const t = useT();
  const { plan, target } = line;
  const marks = threeTwoOne(plan, target, plans, protection, now);
  const success = targetState(plan, target.id).last_success_at;
  const oldLabel = (l: OldVersionsLabel) =>
    l === "encrypted" ? t("Encrypted snapshots keep earlier versions") : l === "bucket" ? t("Bucket versioning keeps replaced and deleted files") : t("Replaced and deleted files are kept for 30 days in .quelt-archive");
  return (
    <TableRow ref={measure} data-index={index} aria-rowindex={index + 2}>
      <TableCell sx={{ minWidth: 160 }}>
        <Typography sx={{ fontSize: 13, fontWeight: 600, overflowWrap: "anywhere" }}>{plan.spec.name}</Typography>
        <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>→ {destinationLabel(target, connections, profiles)}</Typography>
      </TableCell>
      <TableCell align="center"><MarkCell t={t} mark={marks.recent} label={t("Backed up recently")} /></TableCell>
      <TableCell align="center"><MarkCell t={t} mark={marks.secondCopy} label={t("The same data is also kept in another place")} /></TableCell>
      <TableCell align="center"><MarkCell t={t} mark={marks.oldVersions} label={oldLabel(marks.oldVersionsLabel)} /></TableCell>
      <TableCell align="center"><MarkCell t={t} mark={marks.objectLock} label={t("Object Lock prevents deletion, even with a stolen key")} /></TableCell>
      <TableCell sx={{ whiteSpace: "nowrap", color: marks.overdue ? "warning.main" : undefined }}>{relativeTimeSince(success, now)}</TableCell>
    </TableRow>
  );
});

/** Rows standing in for the rows not drawn above or below, so the table keeps its full height. */
function SpacerRow({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr aria-hidden style={{ height }}>
      <td colSpan={6} style={{ padding: 0, border: 0 }} />
    </tr>
  );
}

const ThreeTwoOneTable = memo(function ThreeTwoOneTable(props: TableProps) {
  const t = useT();
  const { plans, connections, profiles, protection, now } = props;
  const lines = useMemo(() => plans.flatMap((plan) => plan.spec.targets.map((target): TableLine => ({ key: `${plan.id}/${target.id}`, plan, target }))), [plans]);
  const body = useRef<HTMLTableSectionElement>(null);
  const rows = usePageList(body, {
    count: lines.length,
    estimateSize: () => TABLE_ROW_HEIGHT,
    getItemKey: useCallback((i: number) => lines[i]!.key, [lines]),
    overscan: 6,
    reach: 400,
  });
  const items = rows.getVirtualItems();
  const margin = rows.options.scrollMargin;
  const above = items.length > 0 ? items[0]!.start - margin : 0;
  const below = items.length > 0 ? rows.getTotalSize() - (items[items.length - 1]!.end - margin) : rows.getTotalSize();
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Typography component="h2" sx={{ fontSize: 15, fontWeight: 800 }}>{t("3-2-1 status")}</Typography>
      <Typography sx={{ fontSize: 13, color: "text.secondary", mb: 1 }}>
        {t("For each destination: a recent backup, a second copy in another place, and protection against deletion. Off-site: object storage or a server away from the office.")}
      </Typography>
      {/* The headings wrap between words and the mark columns keep narrow paddings, so the table
          fits the page's column from 1024 px on; narrower, it scrolls sideways with a scroll bar
          that can be seen. */}
      <TableContainer sx={TABLE_SCROLL}>
        <Table size="small" aria-label={t("3-2-1 status")} aria-rowcount={lines.length + 1} sx={{ "& td:not(:first-of-type), & th:not(:first-of-type)": { px: 1 } }}>
          <TableHead>
            <TableRow aria-rowindex={1}>
              {[t("Plan and destination"), t("Recent"), t("Second copy"), t("Old versions"), t("Object Lock"), t("Last backup")].map((h, i) => (
                <TableCell key={h} align={i === 0 || i === 5 ? "left" : "center"} sx={{ lineHeight: 1.3, verticalAlign: "bottom" }}>{h}</TableCell>
              ))}
            </TableRow>
          </TableHead>
          <TableBody ref={body}>
            <SpacerRow height={above} />
            {items.map((item) => {
              const line = lines[item.index]!;
              const d = line.target.destination;
              return (
                <ThreeTwoOneRow
                  key={line.key}
                  line={line}
                  index={item.index}
                  plans={plans}
                  connections={connections}
                  profiles={profiles}
                  protection={d.kind === "storage" ? protection.get(protectionKey(d.profile_id, d.bucket)) : undefined}
                  now={now}
                  measure={rows.measureElement}
                />
              );
            })}
            <SpacerRow height={below} />
          </TableBody>
        </Table>
      </TableContainer>
    </Paper>
  );
});

type CardsProps = Pick<PlanListProps, "plans" | "connections" | "profiles" | "repositories" | "collectors" | "now" | "actions">;

/** The plan cards, one under the other, drawn where they are in view. */
function PlanCards({ plans, ...rest }: CardsProps) {
  const list = useRef<HTMLDivElement>(null);
  const cards = usePageList(list, {
    count: plans.length,
    estimateSize: useCallback((i: number) => cardHeight(plans[i]!), [plans]),
    getItemKey: useCallback((i: number) => plans[i]!.id, [plans]),
    gap: CARD_GAP,
    overscan: 2,
    reach: 1200,
  });
  const margin = cards.options.scrollMargin;
  return (
    <Box ref={list} data-testid="plan-cards" sx={{ position: "relative" }} style={{ height: cards.getTotalSize() }}>
      {cards.getVirtualItems().map((item) => (
        <Box key={item.key} ref={cards.measureElement} data-index={item.index} sx={{ position: "absolute", top: 0, left: 0, width: "100%" }} style={{ transform: `translateY(${item.start - margin}px)` }}>
          <PlanCard plan={plans[item.index]!} {...rest} />
        </Box>
      ))}
    </Box>
  );
}

export const PlanList = memo(function PlanList(props: PlanListProps) {
  const { plans, connections, profiles, repositories, collectors, protection, now, actions } = props;
  const hasDestinations = plans.some((p) => p.spec.targets.length > 0);
  return (
    <Stack spacing={2}>
      {hasDestinations && <ThreeTwoOneTable plans={plans} connections={connections} profiles={profiles} collectors={collectors} protection={protection} now={now} />}
      <PlanCards plans={plans} connections={connections} profiles={profiles} repositories={repositories} collectors={collectors} now={now} actions={actions} />
    </Stack>
  );
});
