// One destination of a plan: the collapsed row, the expanded editor (place, way of keeping
// copies, schedule and bandwidth) and the schedule editor.
import { useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import MenuItem from "@mui/material/MenuItem";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import Checkbox from "@mui/material/Checkbox";
import CloudOutlined from "@mui/icons-material/CloudOutlined";
import ComputerOutlined from "@mui/icons-material/ComputerOutlined";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import DnsOutlined from "@mui/icons-material/DnsOutlined";
import EditOutlined from "@mui/icons-material/EditOutlined";
import ExpandLess from "@mui/icons-material/ExpandLess";
import { useT, type TFunction } from "../../../lib/i18n";
import { ClampedNumberField, GroupLabel, SectionTitle, Tile, TileGrid } from "./atoms";
import { ConnectionFolderPicker, ConnectionSelect, LocalFolderPicker, QueltFolderPicker } from "./pickers";
import {
  BANDWIDTH_CHOICES, CONNECTION_TYPES, INTERVAL_MINUTES, MAX_KEEP, SCHEDULE_KINDS, bandwidthChoice, bandwidthLabel, disabledConnectionIds, intervalLabel,
  isFileSource, keepCount, parseTime, placeOfKind, scheduleOfKind,
} from "./planRules";
import {
  describeSchedule, monthNames, placeKindLabel, placeLabel, storageLabel, weekdays,
  type ConnectionSummary, type Place, type ProfileRef, type Retention, type Schedule, type Source, type Target,
} from "./shared";

const placeIcon = (p: Place) =>
  p.kind === "local" ? <ComputerOutlined fontSize="small" /> : p.kind === "storage" ? <CloudOutlined fontSize="small" /> : <DnsOutlined fontSize="small" />;

function RemoveButton({ index, onRemove }: { index: number; onRemove(): void }) {
  const t = useT();
  return (
    <Tooltip title={t("Remove destination")}>
      <IconButton size="small" aria-label={t("Remove destination {index}", { index })} onClick={onRemove}>
        <DeleteOutline fontSize="small" />
      </IconButton>
    </Tooltip>
  );
}

export function DestinationRow(props: {
  index: number;
  target: Target;
  source: Source;
  connections: ConnectionSummary[];
  profiles: ProfileRef[];
  problem: string | null;
  removable: boolean;
  /** The row was the open editor a moment ago: its edit button takes the focus the editor's
   * collapse button had, so the keyboard (Tab, Esc closing the dialog) stays in the dialog. */
  takesFocus?: boolean;
  onEdit(): void;
  onRemove(): void;
}) {
  const t = useT();
  const { target, index } = props;
  const label = placeLabel(target.destination, props.connections, props.profiles) || "—";
  return (
    <Box
      data-testid="destination-row"
      sx={{ display: "flex", alignItems: "center", gap: 1.25, p: 1.25, border: 1, borderRadius: 1.5, borderColor: props.problem ? "warning.main" : "divider", minWidth: 0 }}
    >
      <Box sx={{ color: "primary.main", display: "flex" }}>{placeIcon(target.destination)}</Box>
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary" }}>{t("Destination {index}", { index })}</Typography>
        <Tooltip title={label}>
          <Typography sx={{ fontSize: 13, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
            {placeKindLabel(target.destination, props.connections)} · {label}
          </Typography>
        </Tooltip>
        <Typography sx={{ fontSize: 12, color: props.problem ? "warning.main" : "text.secondary", overflowWrap: "anywhere" }}>
          {props.problem ?? storageLabel(props.source, target)}
        </Typography>
      </Box>
      <Chip size="small" label={describeSchedule(target.schedule)} sx={{ maxWidth: 220 }} />
      <Tooltip title={t("Edit destination")}>
        <IconButton size="small" autoFocus={props.takesFocus} aria-label={t("Edit destination {index}", { index })} onClick={props.onEdit}>
          <EditOutlined fontSize="small" />
        </IconButton>
      </Tooltip>
      {props.removable && <RemoveButton index={index} onRemove={props.onRemove} />}
    </Box>
  );
}

/**
 * The time of a schedule as "HH:MM", the way the schedule texts write it in both languages. A
 * text field, not the browser's time field: that one writes the time the way the computer's
 * locale does ("11:00 PM" beside a Vietnamese page). A text that does not read as a time is kept
 * while it is typed, marked, and dropped when the field is left.
 */
function TimeField({ label, hour, minute, onChange }: { label: string; hour: number; minute: number; onChange(time: { hour: number; minute: number }): void }) {
  const t = useT();
  const [draft, setDraft] = useState<string | null>(null);
  const shown = `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
  const wrong = draft !== null && parseTime(draft) === null;
  return (
    <TextField
      size="small"
      label={label}
      value={draft ?? shown}
      onChange={(e) => {
        setDraft(e.target.value);
        const parsed = parseTime(e.target.value);
        if (parsed) onChange(parsed);
      }}
      onBlur={() => setDraft(null)}
      error={wrong}
      helperText={wrong ? t("Enter the time as hours and minutes, such as 23:00.") : undefined}
      slotProps={{ inputLabel: { shrink: true }, htmlInput: { inputMode: "numeric", maxLength: 5, autoComplete: "off", spellCheck: false } }}
    />
  );
}

export function ScheduleEditor(props: { schedule: Schedule; bandwidthKib: number; onSchedule(s: Schedule): void; onBandwidth(kib: number): void }) {
  const t = useT();
  const s = props.schedule;
  const kindLabel: Record<Schedule["kind"], string> = {
    manual: t("Only when I run it"), interval: t("Repeat every…"), daily: t("Every day"), weekly: t("Every week"), monthly: t("Every month"), yearly: t("Every year"),
  };
  const days = Array.from({ length: 28 }, (_, i) => i + 1);
  return (
    <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: { xs: "minmax(0, 1fr)", sm: "repeat(3, minmax(0, 1fr))" } }}>
      <TextField select size="small" label={t("Schedule")} value={s.kind} onChange={(e) => props.onSchedule(scheduleOfKind(s, e.target.value as Schedule["kind"]))}>
        {SCHEDULE_KINDS.map((k) => (
          <MenuItem key={k} value={k}>
            {kindLabel[k]}
          </MenuItem>
        ))}
      </TextField>
      {s.kind === "interval" && (
        <TextField select size="small" label={t("Every")} value={s.minutes} onChange={(e) => props.onSchedule({ ...s, minutes: Number(e.target.value) })}>
          {INTERVAL_MINUTES.map((m) => (
            <MenuItem key={m} value={m}>
              {intervalLabel(t, m)}
            </MenuItem>
          ))}
        </TextField>
      )}
      {s.kind === "weekly" && (
        <TextField select size="small" label={t("Day")} value={s.weekday} onChange={(e) => props.onSchedule({ ...s, weekday: Number(e.target.value) })}>
          {weekdays().map((d, i) => (
            <MenuItem key={d} value={i}>
              {d}
            </MenuItem>
          ))}
        </TextField>
      )}
      {s.kind === "yearly" && (
        <TextField select size="small" label={t("Month")} value={s.month} onChange={(e) => props.onSchedule({ ...s, month: Number(e.target.value) })}>
          {monthNames().map((m, i) => (
            <MenuItem key={m} value={i + 1}>
              {m}
            </MenuItem>
          ))}
        </TextField>
      )}
      {(s.kind === "monthly" || s.kind === "yearly") && (
        <TextField select size="small" label={t("Day of the month")} value={s.day} onChange={(e) => props.onSchedule({ ...s, day: Number(e.target.value) })}>
          {days.map((d) => (
            <MenuItem key={d} value={d}>
              {d}
            </MenuItem>
          ))}
        </TextField>
      )}
      {"hour" in s && <TimeField label={t("At")} hour={s.hour} minute={s.minute} onChange={(time) => props.onSchedule({ ...s, ...time })} />}
      <TextField select size="small" label={t("Bandwidth")} value={bandwidthChoice(props.bandwidthKib)} onChange={(e) => props.onBandwidth(Number(e.target.value))}>
        {BANDWIDTH_CHOICES.map((k) => (
          <MenuItem key={k} value={k}>
            {bandwidthLabel(t, k)}
          </MenuItem>
        ))}
      </TextField>
    </Box>
  );
}

function retentionFields(t: TFunction): [keyof Retention, string][] {
  return [
    ["daily", t("Daily")],
    ["weekly", t("Weekly")],
    ["monthly", t("Monthly")],
    ["yearly", t("Yearly")],
    ["last", t("Latest")],
  ];
}

export function DestinationEditor(props: {
  index: number;
  target: Target;
  source: Source;
  connections: ConnectionSummary[];
  profileId: string | null;
  problem: string | null;
  removable: boolean;
  /** A change to the destination as it stands when the change lands, so that a list that answers
   * late (the buckets, a server's folders) never undoes what was edited meanwhile. */
  onChange(change: Partial<Target>): void;
  onCollapse(): void;
  onRemove(): void;
  onAddConnection(): void;
}) {
  const t = useT();
  const { target, source, index, onChange } = props;
  const d = target.destination;
  const database = source.kind === "database";
  const image = source.kind === "image";
  const encryptedAllowed = source.kind === "local" || database;
  const setPlace = (destination: Place) => onChange({ destination });
  return (
    <Box data-testid="destination-editor" sx={{ border: 1, borderColor: props.problem ? "warning.main" : "primary.main", borderRadius: 1.5, p: 1.5 }}>
      <Stack direction="row" sx={{ alignItems: "center", gap: 1 }}>
        <Typography component="h4" sx={{ fontSize: 13, fontWeight: 800, flex: 1 }}>
          {t("Destination {index}", { index })}
        </Typography>
        {props.removable && <RemoveButton index={index} onRemove={props.onRemove} />}
        <Tooltip title={t("Done")}>
          <IconButton size="small" aria-label={t("Collapse destination {index}", { index })} onClick={props.onCollapse}>
            <ExpandLess fontSize="small" />
          </IconButton>
        </Tooltip>
      </Stack>
      <GroupLabel>{t("Back up to")}</GroupLabel>
      <TileGrid label={t("Back up to")} columns={3}>
        <Tile icon={<ComputerOutlined fontSize="small" />} label={t("Folder on this computer")} hint={t("Internal, USB or mounted NAS")} selected={d.kind === "local"} onClick={() => d.kind !== "local" && setPlace(placeOfKind("local", target, props.profileId, props.connections))} />
        <Tile icon={<CloudOutlined fontSize="small" />} label={t("Object storage (S3)")} hint={t("Quelt S3 or another S3 service")} selected={d.kind === "storage"} onClick={() => d.kind !== "storage" && setPlace(placeOfKind("storage", target, props.profileId, props.connections))} />
        <Tile icon={<DnsOutlined fontSize="small" />} label={t("Server")} hint={t("SFTP, SMB, WebDAV, FTPS")} selected={d.kind === "connection"} onClick={() => d.kind !== "connection" && setPlace(placeOfKind("connection", target, props.profileId, props.connections))} />
      </TileGrid>
      <Box sx={{ mt: 1.5 }}>
        {d.kind === "local" && (
          <LocalFolderPicker
            path={d.path}
            title={t("Choose the backup folder")}
            hint={t("A USB drive, an external drive or a mounted NAS. When the drive is not connected, the run is skipped rather than written to the system disk. Prefer a drive other than the one holding the data.")}
            onChange={(path) => setPlace({ kind: "local", path })}
          />
        )}
        {d.kind === "storage" && <QueltFolderPicker value={d} onChange={(v) => setPlace({ kind: "storage", ...v })} />}
        {d.kind === "connection" && (
          <Stack spacing={1.5}>
            <ConnectionSelect
              label={t("Connection")}
              types={CONNECTION_TYPES}
              connections={props.connections}
              value={d.connection_id}
              disabledIds={disabledConnectionIds(props.connections, target.engine)}
              helperText={t("The account only needs write access to this folder.")}
              onChange={(id) => setPlace({ kind: "connection", connection_id: id, path: "" })}
              onAdd={props.onAddConnection}
            />
            {d.connection_id && <ConnectionFolderPicker connectionId={d.connection_id} path={d.path} onChange={(path) => setPlace({ ...d, path })} />}
          </Stack>
        )}
      </Box>
      <SectionTitle>{t("How it is kept")}</SectionTitle>
      {image ? (
        <Typography sx={{ fontSize: 13 }}>{t("Compressed qcow2 images, with SHA256SUMS, one folder per machine and run.")}</Typography>
      ) : (
        <RadioGroup value={target.engine} onChange={(e) => onChange({ engine: e.target.value as Target["engine"] })}>
          {encryptedAllowed && (
            <FormControlLabel
              value="encrypted"
              control={<Radio size="small" />}
              label={
                <Box>
                  <Typography sx={{ fontSize: 13 }}>{database ? t("Encrypted snapshots (recommended for databases)") : t("Encrypted snapshots")}</Typography>
                  <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                    {t("Encrypted on this computer (AES-256), deduplicated and compressed; each run is a snapshot kept by the retention policy. Only Quelt Secure Data with the key file can open it.")}
                  </Typography>
                </Box>
              }
              sx={{ alignItems: "flex-start", mb: 0.5 }}
            />
          )}
          <FormControlLabel
            value="files"
            control={<Radio size="small" />}
            label={
              <Box>
                <Typography sx={{ fontSize: 13 }}>{database ? t("Plain dump files") : t("Files as they are")}</Typography>
                <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
                  {database
                    ? t("Each run writes one file per database, such as ketoan/ketoan-2026-10-21T010000Z.dump, and removes the oldest beyond the number to keep.")
                    : t("Each file is stored as it is: you can browse, preview and share it. Old versions are kept by bucket versioning, or for 30 days in the .quelt-archive folder elsewhere.")}
                </Typography>
              </Box>
            }
            sx={{ alignItems: "flex-start" }}
          />
        </RadioGroup>
      )}
      {target.engine === "encrypted" && !image && (
        <Stack spacing={1} sx={{ mt: 1 }}>
          <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("Snapshots to keep (a snapshot kept by any rule stays)")}</Typography>
          <Box sx={{ display: "grid", gap: 1, gridTemplateColumns: { xs: "repeat(2, minmax(0, 1fr))", sm: "repeat(5, minmax(0, 1fr))" } }}>
            {retentionFields(t).map(([key, label]) => (
              <ClampedNumberField
                key={key}
                label={label}
                value={target.retention[key]}
                min={0}
                max={MAX_KEEP}
                clamp={keepCount}
                onChange={(n) => onChange({ retention: { ...target.retention, [key]: n } })}
              />
            ))}
          </Box>
          <Alert severity="info">
            {t("After the first run, save the key file (.queltkey) and keep it offline. Without it the backup cannot be restored on another computer, and Quelt Cloud cannot recover it.")}
          </Alert>
        </Stack>
      )}
      {target.engine === "files" && !isFileSource(source) && (
        <Box sx={{ mt: 1, maxWidth: 260 }}>
          <ClampedNumberField
            label={image ? t("Images kept per machine") : t("Dumps kept per database")}
            value={target.keep}
            min={0}
            max={MAX_KEEP}
            clamp={keepCount}
            onChange={(n) => onChange({ keep: n })}
          />
        </Box>
      )}
      {target.engine === "files" && isFileSource(source) && (
        <Stack spacing={0.5} sx={{ mt: 1 }}>
          <RadioGroup row value={target.mode} onChange={(e) => onChange({ mode: e.target.value as Target["mode"], skip_existing: false })}>
            <FormControlLabel value="copy" control={<Radio size="small" />} label={t("Copy (recommended): add and update, never delete")} />
            <FormControlLabel value="mirror" control={<Radio size="small" />} label={t("Mirror: deletions follow the source")} />
          </RadioGroup>
          {target.mode === "copy" && (
            <FormControlLabel
              control={
                <Checkbox
                  size="small"
                  checked={target.skip_existing}
                  onChange={(e) => onChange({ skip_existing: e.target.checked })}
                  slotProps={{ input: { "aria-label": t("Only add missing files") } }}
                />
              }
              label={t("Only add files that are missing; never replace existing ones")}
            />
          )}
        </Stack>
      )}
      <SectionTitle>{t("When this destination runs")}</SectionTitle>
      <ScheduleEditor
        schedule={target.schedule}
        bandwidthKib={target.bandwidth_kib}
        onSchedule={(schedule) => onChange({ schedule })}
        onBandwidth={(bandwidth_kib) => onChange({ bandwidth_kib })}
      />
      {props.problem && (
        <Typography role="alert" sx={{ fontSize: 12, color: "warning.main", mt: 1.5, overflowWrap: "anywhere" }}>
          {props.problem}
        </Typography>
      )}
    </Box>
  );
}

