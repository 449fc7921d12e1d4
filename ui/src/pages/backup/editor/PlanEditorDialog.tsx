// The plan editor: name, source, one to ten destinations, more options; it checks the plan as the
// user types, names the first problem on a button that leads to it, and saves with one command.
// Nothing is stored before the save succeeds.
import { useEffect, useMemo, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import Collapse from "@mui/material/Collapse";
import FormControlLabel from "@mui/material/FormControlLabel";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import AddIcon from "@mui/icons-material/Add";
import ExpandMore from "@mui/icons-material/ExpandMore";
import WarningAmber from "@mui/icons-material/WarningAmber";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, syncJobsApi } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { useProfileStore } from "../../../lib/stores";
import { FONT_MONO } from "../../../lib/theme";
import { useCollectorStore } from "../collectors";
import { ClampedNumberField, SectionTitle } from "./atoms";
import { ConnectionEditorDialog } from "./ConnectionEditorDialog";
import { DestinationEditor, DestinationRow } from "./DestinationEditor";
import { ImageForm } from "./ImageForms";
import {
  MAX_GUARD_FILES, MAX_PLAN_NAME, MAX_TARGETS, addedTarget, choiceOf, guardFiles, guardPercent, initialSpec, isFileSource, isLocalEncrypted, newSource, oneLine,
  planBlocker, specToSave, targetProblem, withSource, type BlockerPlace, type SourceChoice,
} from "./planRules";
import { DatabaseForm, FilesSourceForm, SourcePicker } from "./SourceForms";
import {
  DATA_KINDS, dataKindHint, dataKindLabel, sourceLabel, type ConnectionSummary, type ConnectionType, type DataKind, type PlanSpec, type PlanSummary,
  type Source,
} from "./shared";

export interface PlanEditorDialogProps {
  open: boolean;
  plan?: PlanSummary;
  prepared?: Partial<PlanSpec>;
  connections: ConnectionSummary[];
  plans: PlanSummary[];
  onClose(): void;
  onSaved(plan: PlanSummary): void;
  onConnectionAdded(): void;
}

export function PlanEditorDialog(props: PlanEditorDialogProps) {
  // Every opening starts from the plan (or the defaults) again.
  if (!props.open) return null;
  return <PlanEditor {...props} />;
}

const isWindows = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Windows");
type ConnectionRequest = { types: ConnectionType[]; then(c: ConnectionSummary): void };

function PlanEditor({ plan, prepared, connections: givenConnections, onClose, onSaved, onConnectionAdded }: PlanEditorDialogProps) {
  const t = useT();
  const activeProfileId = useProfileStore((s) => s.activeProfileId);
  const profiles = useProfileStore((s) => s.profiles);
  const [spec, setSpec] = useState<PlanSpec>(() => initialSpec(activeProfileId, plan?.spec ?? prepared));
  const [pickerShown, setPickerShown] = useState(!plan);
  const [expanded, setExpanded] = useState<number | null>(plan ? null : 0);
  const [collapsed, setCollapsed] = useState<number | null>(null);
  const [excludeText, setExcludeText] = useState(() => spec.exclude.join("\n"));
  const [includeText, setIncludeText] = useState(() => spec.include.join("\n"));
  const [secret, setSecret] = useState("");
  const [useVss, setUseVss] = useState(spec.use_vss);
  const [connections, setConnections] = useState(givenConnections);
  const [request, setRequest] = useState<ConnectionRequest | null>(null);
  const [moreShown, setMoreShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  // A refused save is shown where the user looks: the alert is brought into view.
  useEffect(() => {
    if (error) errorRef.current?.scrollIntoView({ behavior: "smooth", block: "nearest" });
  }, [error]);
  const sections = { name: useRef<HTMLDivElement>(null), source: useRef<HTMLDivElement>(null), targets: useRef<HTMLDivElement>(null) };

  const source = spec.source;
  const choice = choiceOf(source, connections);
  const files = isFileSource(source);
  const database = source.kind === "database";
  const blocker = useMemo(
    () => planBlocker(t, spec, connections, { typed: secret, saved: plan?.has_source_secret ?? false }),
    [t, spec, connections, secret, plan],
  );
  const localEncrypted = isLocalEncrypted(spec);

  const setSource = (next: Source) => setSpec((s) => withSource(s, next));
  const chooseSource = (c: SourceChoice) => {
    if (c === choice) return;
    setSecret("");
    setSource(newSource(c, activeProfileId, connections, useCollectorStore.getState().collectors));
  };
  const changeTarget = (i: number, change: Partial<PlanSpec["targets"][number]>) =>
    setSpec((s) => ({ ...s, targets: s.targets.map((x, j) => (j === i ? { ...x, ...change } : x)) }));
  const removeTarget = (i: number) => {
    setSpec((s) => ({ ...s, targets: s.targets.filter((_, j) => j !== i) }));
    setExpanded(null);
  };
  const addTarget = () => {
    if (spec.targets.length >= MAX_TARGETS) return;
    setSpec((s) => ({ ...s, targets: [...s.targets, addedTarget(s.source, activeProfileId, s.targets.length)] }));
    setExpanded(spec.targets.length);
  };

  const goToBlocker = (place: BlockerPlace, target?: number) => {
    if (target !== undefined) setExpanded(target);
    const el = sections[place].current;
    // Let an expanded destination draw before scrolling to it.
    requestAnimationFrame(() => el?.scrollIntoView({ behavior: "smooth", block: "center" }));
    if (place === "name") nameRef.current?.focus();
  };

  const save = async () => {
    if (blocker || saving) return;
    setSaving(true);
    setError("");
    try {
      const { spec: toSend, sourceSecret } = specToSave(spec, { exclude: excludeText, include: includeText, useVss, secret });
      const saved = (await syncJobsApi.saveJob(plan?.id ?? null, toSend, sourceSecret)) as PlanSummary;
      onSaved(saved);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };

  const connectionAdded = (c: ConnectionSummary) => {
    const added = { ...c, has_secret: true };
    setConnections((list) => [...list.filter((x) => x.id !== added.id), added]);
    request?.then(added);
    setRequest(null);
    onConnectionAdded();
  };

  const sourceTitle = database ? t("Database connection") : source.kind === "image" ? t("Server connection") : t("Folder to back up");
  const count = spec.targets.length;
  return (
    <>
      <BaseDialog
        open
        maxWidth="md"
        onClose={onClose}
        closeDisabled={saving}
        title={plan ? t("Edit {name}", { name: plan.spec.name }) : t("New backup plan")}
        actions={
          <Stack direction="row" spacing={1} sx={{ width: "100%", alignItems: "center" }}>
            <Box sx={{ flex: 1, minWidth: 0 }}>
              {blocker && (
                <Button
                  id="plan-blocker"
                  color="warning"
                  variant="outlined"
                  size="small"
                  startIcon={<WarningAmber />}
                  onClick={() => goToBlocker(blocker.place, blocker.target)}
                  sx={{ textAlign: "left", maxWidth: "100%", textTransform: "none" }}
                >
                  {blocker.text}
                </Button>
              )}
            </Box>
            <Button onClick={onClose} disabled={saving}>
              {t("Cancel")}
            </Button>
            <Button variant="contained" disabled={blocker !== null || saving} aria-describedby={blocker ? "plan-blocker" : undefined} onClick={() => void save()}>
              {saving ? t("Saving…") : plan ? t("Save changes") : t("Create plan")}
            </Button>
          </Stack>
        }
      >
        <Stack spacing={2}>
          <Box ref={sections.name}>
            <TextField
              inputRef={nameRef}
              size="small"
              fullWidth
              label={t("Plan name")}
              placeholder={t("e.g. Accounting database")}
              value={spec.name}
              onChange={(e) => setSpec((s) => ({ ...s, name: e.target.value.slice(0, MAX_PLAN_NAME) }))}
              slotProps={{ htmlInput: { maxLength: MAX_PLAN_NAME } }}
            />
          </Box>
          <Box ref={sections.source}>
            <SectionTitle>{t("Back up from")}</SectionTitle>
            {pickerShown ? (
              <SourcePicker choice={choice} onChoose={chooseSource} />
            ) : (
              <Stack direction="row" spacing={1.5} sx={{ alignItems: "center", p: 1.25, border: 1, borderColor: "divider", borderRadius: 1.5 }}>
                <Typography sx={{ fontSize: 13, flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>{sourceLabel(source, connections, profiles)}</Typography>
                <Button size="small" onClick={() => setPickerShown(true)} sx={{ flexShrink: 0 }}>
                  {t("Change source")}
                </Button>
              </Stack>
            )}
            <SectionTitle>{sourceTitle}</SectionTitle>
            {database ? (
              <DatabaseForm source={source} secret={secret} secretSaved={plan?.has_source_secret ?? false} planId={plan?.id ?? null} onChange={setSource} onSecret={setSecret} />
            ) : source.kind === "image" ? (
              <ImageForm
                source={source}
                connections={connections}
                secret={secret}
                secretSaved={plan?.has_source_secret ?? false}
                planId={plan?.id ?? null}
                onChange={setSource}
                onSecret={setSecret}
                onAddConnection={(then) => setRequest({ types: ["sftp"], then })}
              />
            ) : (
              <FilesSourceForm
                source={source}
                choice={choice}
                connections={connections}
                onChange={setSource}
                onAddConnection={(type) => setRequest({ types: [type], then: (c) => setSource({ kind: "connection", connection_id: c.id, path: "" }) })}
              />
            )}
          </Box>
          <Box ref={sections.targets}>
            <SectionTitle>{t("Back up to ({count} destination(s))", { count })}</SectionTitle>
            <Typography sx={{ fontSize: 12, color: "text.secondary", mb: 1 }}>
              {database
                ? t("Each destination runs on its own schedule, with its own way of keeping copies. Every run dumps the databases again, then writes to that destination.")
                : t("Each destination runs on its own schedule, with its own way of keeping copies: for example object storage every night and a USB drive every week.")}
            </Typography>
            <Stack spacing={1}>
              {spec.targets.map((target, i) => {
                const problem = targetProblem(t, target, source, connections);
                return expanded === i ? (
                  <DestinationEditor
                    key={i}
                    index={i + 1}
                    target={target}
                    source={source}
                    connections={connections}
                    profileId={activeProfileId}
                    problem={problem}
                    removable={count > 1}
                    onChange={(change) => changeTarget(i, change)}
                    onCollapse={() => {
                      setExpanded(null);
                      setCollapsed(i);
                    }}
                    onRemove={() => removeTarget(i)}
                    onAddConnection={() =>
                      setRequest({
                        types: ["sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"],
                        then: (c) => changeTarget(i, { destination: { kind: "connection", connection_id: c.id, path: "" } }),
                      })
                    }
                  />
                ) : (
                  <DestinationRow
                    key={i}
                    index={i + 1}
                    target={target}
                    source={source}
                    connections={connections}
                    profiles={profiles}
                    problem={problem}
                    removable={count > 1}
                    takesFocus={collapsed === i}
                    onEdit={() => setExpanded(i)}
                    onRemove={() => removeTarget(i)}
                  />
                );
              })}
              <Box>
                <Button startIcon={<AddIcon />} disabled={count >= MAX_TARGETS} onClick={addTarget}>
                  {t("Add destination")}
                </Button>
              </Box>
            </Stack>
          </Box>
          <Box>
            <Button size="small" onClick={() => setMoreShown((v) => !v)} endIcon={<ExpandMore sx={{ transform: moreShown ? "rotate(180deg)" : "none" }} />} aria-expanded={moreShown}>
              {t("More options")}
            </Button>
            <Collapse in={moreShown} unmountOnExit>
              <Stack spacing={2} sx={{ mt: 1.5 }}>
                {files && (
                  <TextField
                    select
                    size="small"
                    label={t("Kind of data")}
                    value={spec.data_kind}
                    helperText={dataKindHint(spec.data_kind)}
                    onChange={(e) => setSpec((s) => ({ ...s, data_kind: e.target.value as DataKind }))}
                  >
                    {DATA_KINDS.filter((k) => k !== "database" && k !== "server_image").map((k) => (
                      <MenuItem key={k} value={k}>
                        {dataKindLabel(k)}
                      </MenuItem>
                    ))}
                  </TextField>
                )}
                {files && (
                  <>
                    <TextField
                      multiline
                      minRows={3}
                      maxRows={6}
                      size="small"
                      label={t("Skip these files")}
                      value={excludeText}
                      onChange={(e) => setExcludeText(e.target.value)}
                      helperText={t("One pattern per line, e.g. *.tmp or cache/**")}
                      slotProps={{ htmlInput: { style: { fontFamily: FONT_MONO, fontSize: 13 } } }}
                    />
                    <TextField
                      multiline
                      minRows={3}
                      maxRows={6}
                      size="small"
                      label={t("Only these files (optional)")}
                      value={includeText}
                      disabled={localEncrypted}
                      onChange={(e) => setIncludeText(e.target.value)}
                      helperText={localEncrypted ? t("Encrypted backups take the whole folder.") : t("Empty means all files. Skipped files win.")}
                      slotProps={{ htmlInput: { style: { fontFamily: FONT_MONO, fontSize: 13 } } }}
                    />
                  </>
                )}
                <TextField
                  size="small"
                  label={t("Command to run first (optional)")}
                  value={spec.before_command}
                  placeholder={isWindows() ? 'net stop "My App"' : "systemctl stop myapp"}
                  onChange={(e) => setSpec((s) => ({ ...s, before_command: oneLine(e.target.value) }))}
                  helperText={t("Runs in the system shell before each run, such as stopping an application. If it fails, the run stops.")}
                  slotProps={{ htmlInput: { maxLength: 4096, style: { fontFamily: FONT_MONO, fontSize: 13 } } }}
                />
                {source.kind === "local" && isWindows() && localEncrypted && (
                  <Box>
                    <FormControlLabel
                      control={<Checkbox size="small" checked={useVss} onChange={(e) => setUseVss(e.target.checked)} slotProps={{ input: { "aria-label": t("Back up open files with Volume Shadow Copy") } }} />}
                      label={t("Back up open and locked files (Volume Shadow Copy)")}
                    />
                    <Typography sx={{ fontSize: 12, color: "text.secondary", ml: 4 }}>{t("Needs Quelt Secure Data to run as administrator.")}</Typography>
                  </Box>
                )}
                {files && (
                  <Box>
                    <Typography sx={{ fontSize: 13, fontWeight: 700 }}>{t("Ransomware guard")}</Typography>
                    <Typography sx={{ fontSize: 12, color: "text.secondary", mb: 1.5 }}>
                      {t("Every run is checked before anything is written. It stops and waits for you when too many files would be replaced or deleted, when files named like ransom notes or with ransomware extensions appear, when sampled files no longer look like their type (encrypted), or when the source size changes suddenly. The guard cannot be turned off.")}
                    </Typography>
                    {/* The two limits share the row, so their labels are never cut short. */}
                    <Stack direction={{ xs: "column", sm: "row" }} spacing={1.5} sx={{ "& > *": { flex: 1 } }}>
                      <ClampedNumberField
                        label={t("Stop above (% of files)")}
                        value={spec.guard.max_changed_percent}
                        min={1}
                        max={100}
                        clamp={guardPercent}
                        onChange={(n) => setSpec((s) => ({ ...s, guard: { ...s.guard, max_changed_percent: n } }))}
                      />
                      <ClampedNumberField
                        label={t("Stop above (files)")}
                        value={spec.guard.max_changed_files}
                        min={1}
                        max={MAX_GUARD_FILES}
                        clamp={guardFiles}
                        onChange={(n) => setSpec((s) => ({ ...s, guard: { ...s.guard, max_changed_files: n } }))}
                      />
                    </Stack>
                  </Box>
                )}
              </Stack>
            </Collapse>
          </Box>
          <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
            {t("Scheduled runs need Quelt Secure Data running (it starts with the computer and stays in the tray). A run missed while the computer was off or asleep starts when it is back on. You can also run any plan by hand, here or from the tray menu.")}
          </Typography>
          {error && (
            <Alert ref={errorRef} severity="error" sx={{ overflowWrap: "anywhere" }}>
              {error}
            </Alert>
          )}
        </Stack>
      </BaseDialog>
      <ConnectionEditorDialog
        open={request !== null}
        initialType={request?.types[0]}
        allowedTypes={request?.types}
        onClose={() => setRequest(null)}
        onSaved={connectionAdded}
      />
    </>
  );
}
