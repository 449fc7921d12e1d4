// The collector's dialogs: adding a server (installed over SSH, or paired with the code the
// collector shows) and one collector's settings, with unpairing.
import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import AlertTitle from "@mui/material/AlertTitle";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import CircularProgress from "@mui/material/CircularProgress";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import Stack from "@mui/material/Stack";
import Tab from "@mui/material/Tab";
import Tabs from "@mui/material/Tabs";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import ContentCopyOutlined from "@mui/icons-material/ContentCopyOutlined";
import { BaseDialog } from "../../../components/BaseDialog";
import { collectorApi, copyToClipboard, errorText } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { toast } from "../../../lib/stores";
import { useCollectorStore } from "../collectors";
import { FieldGrid } from "./atoms";
import {
  COLLECTOR_PORT,
  collectorCaption,
  connectionUser,
  digitsOnly,
  isSudoRefusal,
  outcomeInfoLine,
  pairingCodeInput,
  pairingCodeValid,
  portValid,
  sizeText,
  collectorInstallSudoCommands,
  type CollectorInfo,
  type CollectorInstallers,
  type ConfigView,
  type PairOutcome,
} from "./imageRules";
import { ConnectionSelect } from "./pickers";
import type { CollectorEntry, ConnectionSummary } from "./shared";

const mono = { fontFamily: '"JetBrains Mono", monospace', fontSize: 12 } as const;
type AddTab = "ssh" | "code";

/**
 * Commands that give the SSH account sudo without a password (`lines`), what they grant (`note`,
 * else the whole of sudo), with a copy button.
 */
export function SudoHint({ user, lines, note }: { user: string; lines: string[]; note?: string }) {
  const t = useT();
  const copy = async () => {
    try {
      await copyToClipboard(lines.join("\n"));
      toast.success(t("Commands copied"));
    } catch (e) {
      toast.error(t("Copy failed"), errorText(e));
    }
  };
  const shown = user || "SSH";
  return (
    <Alert severity="warning" sx={{ "& .MuiAlert-message": { minWidth: 0, flex: 1 } }}>
      <AlertTitle sx={{ overflowWrap: "anywhere" }}>{t("{user} may not run these commands with sudo on this server yet.", { user: shown })}</AlertTitle>
      <Typography sx={{ fontSize: 13, mb: 1 }}>
        {note ?? t("If you can become root there (su - with the root password), run this once on the server: {user} can then use sudo without a password, whether the connection signs in with a password or a key. Then list again.", { user: shown })}
      </Typography>
      <Box component="pre" aria-label={t("Commands to run on the server")} sx={{ ...mono, m: 0, p: 1, borderRadius: 1, bgcolor: "action.hover", whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
        {lines.join("\n")}
      </Box>
      <Button size="small" onClick={() => void copy()} sx={{ mt: 1 }}>
        {t("Copy commands")}
      </Button>
    </Alert>
  );
}

function CommandBox({ label, command }: { label: string; command: string }) {
  const t = useT();
  const copy = async () => {
    try {
      await copyToClipboard(command);
      toast.success(t("Command copied"));
    } catch (e) {
      toast.error(t("Copy failed"), errorText(e));
    }
  };
  return (
    <Box>
      <Typography sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary", mb: 0.5 }}>{label}</Typography>
      <Stack direction="row" spacing={0.5} sx={{ alignItems: "flex-start" }}>
        <Box component="pre" sx={{ ...mono, flex: 1, minWidth: 0, m: 0, p: 1, borderRadius: 1, bgcolor: "action.hover", whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
          {command}
        </Box>
        <Tooltip title={t("Copy")}>
          <IconButton size="small" aria-label={t("Copy {what}", { what: label })} onClick={() => void copy()}>
            <ContentCopyOutlined fontSize="small" />
          </IconButton>
        </Tooltip>
      </Stack>
    </Box>
  );
}

function Outcome({ outcome }: { outcome: PairOutcome }) {
  const t = useT();
  return (
    <Stack spacing={1}>
      {outcome.warning ? (
        <Alert severity="warning" sx={{ overflowWrap: "anywhere" }}>
          <AlertTitle>{t("Installed on {host}, but Quelt Secure Data cannot reach it yet.", { host: outcome.link.host })}</AlertTitle>
          {outcome.warning}
        </Alert>
      ) : (
        <Alert severity="success" sx={{ overflowWrap: "anywhere" }}>
          {t("Paired with {name}", { name: outcome.link.name })}
        </Alert>
      )}
      {outcome.info && <Typography sx={{ fontSize: 13, overflowWrap: "anywhere" }}>{outcomeInfoLine(t, outcome.info)}</Typography>}
      {outcome.notes.map((n, i) => (
        <Typography key={i} variant="caption" sx={{ color: "text.secondary", overflowWrap: "anywhere" }}>
          {n}
        </Typography>
      ))}
      <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
        {t("Only this Quelt Secure Data can use the collector: it checks this computer’s certificate on every connection, and Quelt Secure Data checks the collector’s.")}
      </Typography>
    </Stack>
  );
}

/** Installs the collector over SSH or pairs with its code; hands the new collector to `onAdded`. */
export function AddCollectorDialog(props: {
  open: boolean;
  connections: ConnectionSummary[];
  onAddConnection(then: (c: ConnectionSummary) => void): void;
  onClose(): void;
  onAdded(link: CollectorEntry): void;
}) {
  const t = useT();
  const sftp = props.connections.filter((c) => c.kind.type === "sftp");
  const [tab, setTab] = useState<AddTab>("ssh");
  const [connectionId, setConnectionId] = useState("");
  const [port, setPort] = useState(String(COLLECTOR_PORT));
  const [sudo, setSudo] = useState(true);
  const [host, setHost] = useState("");
  const [code, setCode] = useState("");
  const [installers, setInstallers] = useState<CollectorInstallers | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const [outcome, setOutcome] = useState<PairOutcome | null>(null);

  useEffect(() => {
    if (!props.open) return;
    setTab(sftp.length > 0 ? "ssh" : "code");
    setConnectionId(sftp[0]?.id ?? "");
    setPort(String(COLLECTOR_PORT));
    setSudo(true);
    setHost("");
    setCode("");
    setError("");
    setOutcome(null);
    setInstallers(null);
    let live = true;
    collectorApi.installers().then(
      (i) => live && setInstallers(i as CollectorInstallers),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // Opening resets the dialog; the connections are read at that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open]);

  const ready = !working && portValid(port) && (tab === "ssh" ? connectionId !== "" : host !== "" && pairingCodeValid(code));
  const go = async () => {
    if (!ready) return;
    setWorking(true);
    setError("");
    try {
      const answer = (tab === "ssh" ? await collectorApi.install(connectionId, Number(port), sudo) : await collectorApi.pair(host.trim(), Number(port), code.trim())) as PairOutcome;
      setOutcome(answer);
      void useCollectorStore.getState().load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };
  const portField = (
    <TextField
      size="small"
      label={t("Collector port")}
      value={port}
      error={!portValid(port)}
      helperText={tab === "ssh" ? t("Open this TCP port to this computer in the firewall or security group.") : undefined}
      onChange={(e) => setPort(digitsOnly(e.target.value))}
      slotProps={{ htmlInput: { inputMode: "numeric" } }}
    />
  );
  const actions = outcome ? (
    <Button variant="contained" onClick={() => props.onAdded(outcome.link)}>
      {t("Use this server")}
    </Button>
  ) : (
    <>
      <Button disabled={working} onClick={props.onClose}>
        {t("Cancel")}
      </Button>
      <Button variant="contained" disabled={!ready} onClick={() => void go()} startIcon={working ? <CircularProgress size={14} /> : undefined}>
        {tab === "ssh" ? (working ? t("Installing…") : t("Install and pair")) : working ? t("Pairing…") : t("Pair")}
      </Button>
    </>
  );
  return (
    <BaseDialog open={props.open} onClose={props.onClose} closeDisabled={working} title={t("Add a server with Quelt Secure Data Collector")} actions={actions}>
      {outcome ? (
        <Outcome outcome={outcome} />
      ) : (
        <Stack spacing={1.5}>
          <Tabs
            value={tab}
            onChange={(_, v: AddTab) => {
              setTab(v);
              setError("");
            }}
            variant="scrollable"
            scrollButtons="auto"
            sx={{ borderBottom: 1, borderColor: "divider" }}
          >
            <Tab value="ssh" label={t("Install over SSH (Linux)")} disabled={working} sx={{ textTransform: "none" }} />
            <Tab value="code" label={t("Pairing code")} disabled={working} sx={{ textTransform: "none" }} />
          </Tabs>
          {tab === "ssh" ? (
            <>
              <Typography sx={{ fontSize: 13 }}>
                {t("Quelt Secure Data downloads the collector from its release site, copies it to the server over SSH, installs it as a service and trusts it at once; no code to type.")}
              </Typography>
              <ConnectionSelect
                label={t("Linux server (SSH)")}
                types={["sftp"]}
                connections={props.connections}
                value={connectionId}
                helperText={t("An SFTP connection whose account can use sudo, or root.")}
                onChange={setConnectionId}
                onAdd={() => props.onAddConnection((c) => setConnectionId(c.id))}
              />
              {portField}
              <FormControlLabel control={<Checkbox size="small" checked={sudo} onChange={(e) => setSudo(e.target.checked)} />} label={<Typography sx={{ fontSize: 13 }}>{t("Run the commands with sudo")}</Typography>} />
              {sudo && error !== "" && isSudoRefusal(error) && <SudoHint user={connectionUser(props.connections, connectionId)} lines={collectorInstallSudoCommands(connectionUser(props.connections, connectionId))} />}
            </>
          ) : (
            <>
              <Typography sx={{ fontSize: 13 }}>
                {t("Install the collector on the server (as root or Administrator); it shows a pairing code, valid for 30 minutes. For a new code later: quelt-data-collector pair.")}
              </Typography>
              {installers ? (
                <>
                  <CommandBox label={t("Linux")} command={installers.linux} />
                  <CommandBox label={t("Windows Server (PowerShell as Administrator)")} command={installers.windows} />
                </>
              ) : (
                <Typography variant="caption" sx={{ color: "text.secondary" }}>
                  {t("Copy the quelt-data-collector program to the server and run: sudo ./quelt-data-collector install")}
                </Typography>
              )}
              <FieldGrid columns={2}>
                <TextField size="small" label={t("Server address")} value={host} placeholder="10.0.0.12" onChange={(e) => setHost(e.target.value.trim())} />
                {portField}
              </FieldGrid>
              <TextField
                size="small"
                label={t("Pairing code")}
                value={code}
                placeholder="ABCD-EFGH-JKLM-NPQR"
                onChange={(e) => setCode(pairingCodeInput(e.target.value))}
                slotProps={{ htmlInput: { spellCheck: false, autoComplete: "off", style: mono, maxLength: 24 } }}
              />
            </>
          )}
          {working && (
            <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
              <CircularProgress size={16} />
              <Typography sx={{ fontSize: 13 }}>{tab === "ssh" ? t("Downloading and installing the collector…") : t("Pairing…")}</Typography>
            </Stack>
          )}
          {error && (
            <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>
              {error}
            </Alert>
          )}
        </Stack>
      )}
    </BaseDialog>
  );
}

type NumberKey = "port" | "cpu_percent" | "memory_mb" | "min_free_percent";

/** One collector's settings, saved on the collector; unpairs it when no plan uses it. */
export function CollectorSettingsDialog(props: { open: boolean; collector: CollectorEntry; onClose(): void }) {
  const t = useT();
  const c = props.collector;
  const [info, setInfo] = useState<CollectorInfo | null>(null);
  const [config, setConfig] = useState<ConfigView | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!props.open) return;
    let live = true;
    setInfo(null);
    setConfig(null);
    setError("");
    collectorApi.info(c.id).then(
      (answer) => {
        if (!live) return;
        setInfo(answer as CollectorInfo);
        setConfig((answer as CollectorInfo).config);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [props.open, c.id]);
  const used = c.plans.length > 0;
  const act = async (what: "save" | "forget") => {
    setWorking(true);
    setError("");
    try {
      if (what === "save") await collectorApi.configure(c.id, config);
      else await collectorApi.forget(c.id);
      void useCollectorStore.getState().load();
      toast.success(what === "save" ? t("Collector settings saved") : t("{name} is no longer paired", { name: c.name }));
      props.onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };
  const set = (patch: Partial<ConfigView>) => setConfig((x) => (x ? { ...x, ...patch } : x));
  const number = (key: NumberKey, label: string, help?: string) => (
    <TextField
      key={key}
      size="small"
      label={label}
      value={config && config[key] !== 0 ? String(config[key]) : ""}
      helperText={help}
      onChange={(e) => set({ [key]: Number(digitsOnly(e.target.value) || "0") })}
      slotProps={{ htmlInput: { inputMode: "numeric" } }}
    />
  );
  return (
    <BaseDialog
      open={props.open}
      onClose={props.onClose}
      closeDisabled={working}
      title={t("Collector on {name}", { name: c.name })}
      actions={
        <>
          <Button color="error" disabled={working || used} onClick={() => void act("forget")} sx={{ mr: "auto" }}>
            {t("Unpair")}
          </Button>
          <Button disabled={working} onClick={props.onClose}>
            {t("Cancel")}
          </Button>
          <Button variant="contained" disabled={working || !config} onClick={() => void act("save")}>
            {t("Save")}
          </Button>
        </>
      }
    >
      <Stack spacing={1.5}>
        <Typography sx={{ fontSize: 12, color: "text.secondary", overflowWrap: "anywhere" }}>{collectorCaption(c)}</Typography>
        {!info && !error && <CircularProgress size={20} aria-label={t("Loading…")} />}
        {config && info && (
          <>
            <FieldGrid columns={2}>
              {number("port", t("Collector port"), t("The collector moves to the new port at once; open it in the firewall first."))}
              <TextField
                size="small"
                label={t("Listen on")}
                value={config.listen}
                helperText={t("0.0.0.0 for every address, or one of the server’s addresses.")}
                onChange={(e) => set({ listen: e.target.value.trim() })}
              />
              {number("cpu_percent", t("CPU (% of one core)"))}
              {number("memory_mb", t("Memory (MB)"))}
              {number("min_free_percent", t("Keep free on the work disk (%)"))}
            </FieldGrid>
            <TextField
              size="small"
              fullWidth
              label={t("Work folder on the server")}
              value={config.work_dir}
              helperText={t("{free} free. File systems copied file by file are built here, one at a time; choose a disk with room for the largest.", { free: sizeText(info.work_free) })}
              onChange={(e) => set({ work_dir: e.target.value })}
            />
            <Typography sx={{ fontSize: 12, color: "text.secondary" }}>
              {t("The collector always runs at the lowest priority (idle CPU and disk), so the server’s own services come first.")}
            </Typography>
          </>
        )}
        {used && (
          <Alert severity="info" sx={{ overflowWrap: "anywhere" }}>
            {t("Used by {plans}: change those plans before unpairing.", { plans: c.plans.join(", ") })}
          </Alert>
        )}
        {error && (
          <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>
            {error}
          </Alert>
        )}
      </Stack>
    </BaseDialog>
  );
}
