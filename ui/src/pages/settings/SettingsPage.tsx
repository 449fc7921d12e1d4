import { useEffect, useState, type ReactNode } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Card from "@mui/material/Card";
import CardContent from "@mui/material/CardContent";
import Chip from "@mui/material/Chip";
import LinearProgress from "@mui/material/LinearProgress";
import MenuItem from "@mui/material/MenuItem";
import Slider from "@mui/material/Slider";
import Stack from "@mui/material/Stack";
import Switch from "@mui/material/Switch";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { bucketApi, copyToClipboard, desktopApi, errorText, invalidateCache, logApi, quickUploadApi, transferApi, PINNED_DESTINATIONS_EVENT } from "../../lib/api";
import { invalidateBucketCache } from "../../lib/buckets";
import { LANGUAGES, localeTag, useLanguageStore, useT, type Preference } from "../../lib/i18n";
import { isDesktopApp, listen, shellInfo } from "../../lib/ipc";
import {
  downloadPercent, toast, updateApi, useAppStore, useMonitorStore, useProfileStore, useSettingsStore,
  useUpdateStore, validBandwidthKiB, type ThemeMode, type UpdateStatus,
} from "../../lib/stores";
import { FONT_MONO } from "../../lib/theme";
import { GuideHelpButton } from "../guide/GuideHelpButton";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card>
      <CardContent>
        <Typography variant="h4" component="h2" sx={{ mb: 2 }}>{title}</Typography>
        <Stack spacing={2.5}>{children}</Stack>
      </CardContent>
    </Card>
  );
}
function Setting({ label, description, children, testId }: { label: string; description?: string; children?: ReactNode; testId?: string }) {
  return (
    <Box sx={{ display: "flex", gap: 2, alignItems: { sm: "center" }, flexDirection: { xs: "column", sm: "row" } }}>
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography variant="subtitle1">{label}</Typography>
        {description && <Typography variant="caption" sx={{ color: "text.secondary", display: "block", overflowWrap: "anywhere" }} data-testid={testId}>{description}</Typography>}
      </Box>
      {children && <Box sx={{ width: { xs: "100%", sm: 260 }, flexShrink: 0 }}>{children}</Box>}
    </Box>
  );
}

const BANDWIDTH_TEXT = /^\d+$/;
export const bandwidthTextValid = (text: string) => BANDWIDTH_TEXT.test(text) && Number.isSafeInteger(Number(text)) && validBandwidthKiB(Number(text));

interface DesktopIntegration { context_menu: boolean; start_at_login: boolean; platform?: string; translocated?: boolean }
interface Pin { id: string; profile_id: string; bucket: string; prefix: string }
interface LogFileInfo { log_file_path: string; panic_log_path: string; panic_log_exists: boolean }

function RightClickUploadSection() {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const [state, setState] = useState<DesktopIntegration | null>(null);
  const [busy, setBusy] = useState(false);
  const [pins, setPins] = useState<Pin[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    desktopApi.get<DesktopIntegration>().then(setState, (e) => setError(errorText(e)));
    quickUploadApi.listPins<Pin[]>().then(setPins, (e) => setError(errorText(e)));
    let cancelled = false;
    let off: (() => void) | null = null;
    listen<Pin[]>(PINNED_DESTINATIONS_EVENT, (p) => !cancelled && setPins(p)).then((f) => (cancelled ? f() : (off = f)), (e) => console.error(e));
    return () => {
      cancelled = true;
      off?.();
    };
  }, []);
  const change = async (next: DesktopIntegration) => {
    const before = state;
    setState(next);
    setError(null);
    setBusy(true);
    try {
      setState(await desktopApi.set<DesktopIntegration>(next.context_menu, next.start_at_login));
    } catch (e) {
      setState(before);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const label = (p: Pin) => {
    const profile = profiles.find((x) => x.id === p.profile_id);
    return [profile ? profile.name : t("Removed profile"), p.bucket, ...p.prefix.split("/").filter(Boolean)].join(" › ");
  };
  return (
    <Section title={t("Right-click upload")}>
      <Setting label={t('"Upload with Quelt Secure Data" in the file manager')} description={t('Adds "Upload with Quelt Secure Data" to the right-click menu of files and folders.')}>
        <Switch inputProps={{ "aria-label": t("Right-click menu") }} checked={state?.context_menu ?? false} disabled={!state || busy} onChange={(e) => state && void change({ ...state, context_menu: e.target.checked })} />
      </Setting>
      <Setting label={t("Start with the system")} description={t("Starts hidden in the tray at login, so right-click uploads begin straight away. Closing the window keeps the app in the tray; quit it from the tray icon.")}>
        <Switch inputProps={{ "aria-label": t("Start with the system") }} checked={state?.start_at_login ?? false} disabled={!state || busy} onChange={(e) => state && void change({ ...state, start_at_login: e.target.checked })} />
      </Setting>
      <Setting label={t("Pinned destinations")} description={t('Shown first in the right-click menu (up to 5, most recently used first). Pin one from "Choose destination…".')} />
      {pins.length === 0 ? (
        <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("No pinned destinations yet.")}</Typography>
      ) : (
        pins.map((p) => (
          <Box key={p.id} sx={{ display: "flex", alignItems: "center", gap: 1 }}>
            <Typography noWrap sx={{ flex: 1, fontSize: 12 }}>{label(p)}</Typography>
            <Button size="small" onClick={() => quickUploadApi.unpin(p.id).then(() => (setPins((x) => x.filter((y) => y.id !== p.id)), toast.success(t("Destination unpinned"))), (e) => toast.error(t("Could not unpin"), errorText(e)))}>
              {t("Unpin")}
            </Button>
          </Box>
        ))
      )}
      {error && <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>{error}</Alert>}
    </Section>
  );
}

function UpdatesSection() {
  const t = useT();
  const view = useUpdateStore((s) => s.view);
  const setView = useUpdateStore((s) => s.setView);
  const [checking, setChecking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktopApp()) return;
    updateApi.status().then(setView, (e) => setFailure(errorText(e)));
  }, [setView]);
  if (!isDesktopApp() || (!view && !failure)) {
    return (
      <Section title={t("Updates")}>
        <Typography variant="body1" sx={{ color: "text.secondary" }}>{t("Update checks are only available in the desktop app.")}</Typography>
      </Section>
    );
  }
  const phase = view?.phase;
  const percent = downloadPercent(phase);
  const busy = checking || ["checking", "downloading", "installing"].includes(phase?.state ?? "");
  const manual = view?.manual ?? null;
  const check = async () => {
    setChecking(true);
    try {
      const answer = await updateApi.check();
      setView(answer);
      if (answer.phase?.state === "up_to_date") toast.success(t("Up to date"), t("You are running the latest version."));
      if (answer.phase?.state === "failed") toast.error(t("Update check failed"), answer.phase.message);
    } catch (e) {
      setFailure(errorText(e));
      toast.error(t("Update check failed"), errorText(e));
    } finally {
      setChecking(false);
    }
  };
  const saveSettings = async (patch: Partial<NonNullable<UpdateStatus["settings"]>>) => {
    if (!view?.settings) return;
    setSaving(true);
    try {
      setView(await updateApi.saveSettings({ ...view.settings, ...patch }));
    } catch (e) {
      toast.error(t("Could not save the update settings"), errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Section title={t("Updates")}>
      <Box>
        <Typography variant="subtitle1">{t("Version {version}", { version: shellInfo()?.version ?? "" })}</Typography>
        {failure && !view ? (
          <Typography variant="body2" sx={{ color: "error.main", overflowWrap: "anywhere" }} data-testid="update-failure">{t("Could not update: {message}", { message: failure })}</Typography>
        ) : phase?.state === "failed" ? (
          <Typography variant="body2" sx={{ color: "error.main" }}>{t("Could not update: {message}", { message: phase.message ?? "" })}</Typography>
        ) : phase?.state === "checking" ? (
          <Typography variant="body2">{t("Checking for a new version…")}</Typography>
        ) : phase?.state === "downloading" ? (
          <Typography variant="body2">{percent === null ? t("Downloading version {version}…", { version: phase.version ?? "" }) : t("Downloading version {version}… {percent}%", { version: phase.version ?? "", percent })}</Typography>
        ) : phase?.state === "up_to_date" ? (
          <Typography variant="body2">
            {view?.last_checked ? t("You have the latest version (checked {time}).", { time: new Date(view.last_checked * 1000).toLocaleString(localeTag(), { dateStyle: "short", timeStyle: "short" }) }) : t("You are running the latest version.")}
          </Typography>
        ) : (
          <Typography variant="body2" sx={{ color: "text.secondary" }}>{view?.settings?.automatic ? t("Quelt Secure Data looks for a new version shortly after it starts.") : t("Not checked yet.")}</Typography>
        )}
      </Box>
      {phase?.state === "downloading" && <LinearProgress aria-label={t("Download progress")} variant={percent === null ? "indeterminate" : "determinate"} value={percent ?? 0} />}
      <Box>
        <Button variant="outlined" disabled={manual !== null || busy} onClick={() => void check()}>{busy && phase?.state !== "downloading" ? t("Checking...") : t("Check Now")}</Button>
      </Box>
      <Setting label={t("Download updates automatically")} description={t("Looks for a new version when the app starts and every 6 hours, and downloads it in the background.")}>
        <Switch checked={view?.settings?.automatic ?? false} disabled={!view?.settings || saving || manual !== null} onChange={(e) => void saveSettings({ automatic: e.target.checked })} />
      </Setting>
      <Setting label={t("Install updates in the background")} description={t("While Quelt Secure Data runs in the tray with its window closed and no backup or transfer running, it installs the downloaded version and starts again in the tray.")}>
        <Switch checked={view?.settings?.install_in_background ?? false} disabled={!view?.settings || saving || manual !== null} onChange={(e) => void saveSettings({ install_in_background: e.target.checked })} />
      </Setting>
      <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("Updates are signed by Quelt Cloud. Quelt Secure Data checks the signature before it installs anything.")}</Typography>
    </Section>
  );
}

function SystemMonitor() {
  const t = useT();
  const logs = useMonitorStore((s) => s.logs);
  const metrics = useMonitorStore((s) => s.metrics);
  const clear = useMonitorStore((s) => s.clearLogs);
  return (
    <Section title={t("System Monitor")}>
      <Box sx={{ display: "flex", gap: 1.5, alignItems: "center" }}>
        <Box sx={{ p: 1.5, border: 1, borderColor: "divider", borderRadius: 3, flex: 1 }}>
          <Typography variant="overline" sx={{ color: "text.secondary" }}>{t("Total Requests")}</Typography>
          <Typography variant="h3">{metrics.totalRequests}</Typography>
        </Box>
        <Box sx={{ p: 1.5, border: 1, borderColor: "divider", borderRadius: 3, flex: 1 }}>
          <Typography variant="overline" sx={{ color: "text.secondary" }}>{t("Failed Requests")}</Typography>
          <Typography variant="h3" sx={{ color: metrics.failedRequests > 0 ? "error.main" : undefined }}>{metrics.failedRequests}</Typography>
        </Box>
        <Button onClick={clear}>{t("Clear Logs")}</Button>
      </Box>
      <Box sx={{ maxHeight: 300, overflowY: "auto" }}>
        {logs.length === 0 ? (
          <Typography variant="caption" sx={{ color: "text.secondary" }}>{t("No logs yet")}</Typography>
        ) : (
          logs.map((l) => (
            <Box key={l.id} sx={{ py: 0.5, borderBottom: 1, borderColor: "divider" }}>
              <Box sx={{ display: "flex", gap: 1, alignItems: "center" }}>
                <Box component="span" sx={{ width: 8, height: 8, borderRadius: "50%", bgcolor: l.type === "error" ? "error.main" : "success.main", flexShrink: 0 }} />
                <Typography sx={{ fontFamily: FONT_MONO, fontSize: 11, flex: 1 }}>{l.message}</Typography>
                <Typography sx={{ fontSize: 11, color: "text.secondary" }}>{new Date(l.timestamp).toLocaleTimeString(localeTag())}</Typography>
              </Box>
              {l.details && <Typography sx={{ fontSize: 11, color: "error.main", overflowWrap: "anywhere", pl: 2 }}>{l.details}</Typography>}
            </Box>
          ))
        )}
      </Box>
    </Section>
  );
}

export function SettingsPage() {
  const t = useT();
  const language = useLanguageStore();
  const themeMode = useAppStore((s) => s.themeMode);
  const s = useSettingsStore();
  const [concurrency, setConcurrency] = useState(s.maxConcurrentTransfers);
  const [parts, setParts] = useState(s.partsPerUpload);
  const [preview, setPreview] = useState(s.maxTextPreviewSizeMb);
  const [bandwidth, setBandwidth] = useState(String(s.transferBandwidthKiB));
  const [bandwidthError, setBandwidthError] = useState<string | null>(null);
  const [savingBandwidth, setSavingBandwidth] = useState(false);
  const [logInfo, setLogInfo] = useState<LogFileInfo | null | undefined>(undefined);
  useEffect(() => setBandwidth(String(s.transferBandwidthKiB)), [s.transferBandwidthKiB]);
  useEffect(() => {
    if (isDesktopApp()) logApi.getLogFileInfo<LogFileInfo>().then(setLogInfo, () => setLogInfo(null));
  }, []);
  const systemLabel = LANGUAGES.find((l) => l.value === language.system)?.label ?? language.system;
  const bandwidthValid = bandwidthTextValid(bandwidth);
  const version = isDesktopApp() ? (shellInfo()?.version ?? t("Unknown")) : "Web";

  const applyBandwidth = async () => {
    const value = Number(bandwidth);
    setSavingBandwidth(true);
    try {
      if (isDesktopApp()) await transferApi.setBandwidth(1024 * value);
      s.setTransferBandwidthKiB(value);
      toast.success(t("Bandwidth limit saved"), t("Applies to newly queued transfers. Existing jobs keep their limit."));
    } catch (e) {
      setBandwidthError(errorText(e));
    } finally {
      setSavingBandwidth(false);
    }
  };
  const clearCache = async () => {
    try {
      if (isDesktopApp()) await bucketApi.refreshS3Client();
      invalidateBucketCache();
      useAppStore.getState().clearDiscoveredRegions();
      invalidateCache("objects");
      toast.success(t("Caches cleared"), t("Bucket lists, discovered regions, and object views were reset."));
    } catch (e) {
      toast.error(t("Could not clear caches"), errorText(e));
    }
  };

  return (
    <Box sx={{ width: "100%", maxWidth: 880, mx: "auto", p: 3 }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1.5, mb: 3 }}>
        <Typography variant="h1">{t("Settings")}</Typography>
        <GuideHelpButton section="settings" />
        <Chip size="small" label={`v${version}`} />
      </Box>
      <Stack spacing={2.5}>
        <Section title={t("Appearance")}>
          <Setting label={t("Language")} description={t('Language of the app, the tray menu and notifications. "System" follows this computer.')}>
            <TextField select fullWidth size="small" value={language.preference} onChange={(e) => language.setPreference(e.target.value as Preference)} inputProps={{ "aria-label": t("Language") }}>
              <MenuItem value="system">{t("System ({language})", { language: systemLabel })}</MenuItem>
              {LANGUAGES.map((l) => (
                <MenuItem key={l.value} value={l.value}>{l.label}</MenuItem>
              ))}
            </TextField>
          </Setting>
          <Setting label={t("Theme")} description={t("Choose your preferred interface appearance")}>
            <TextField
              select fullWidth size="small" value={themeMode} inputProps={{ "aria-label": t("Theme") }}
              onChange={(e) => {
                const mode = e.target.value as ThemeMode;
                useAppStore.getState().setThemeMode(mode);
                toast.success(t("Theme updated"), { light: t("Changed to light mode"), dark: t("Changed to dark mode"), system: t("Changed to system mode") }[mode]);
              }}
            >
              <MenuItem value="light">{t("Light")}</MenuItem>
              <MenuItem value="dark">{t("Dark")}</MenuItem>
              <MenuItem value="system">{t("System")}</MenuItem>
            </TextField>
          </Setting>
        </Section>
        <Section title={t("Defaults")}>
          <Setting label={t("Default Region")} description={t("Used as fallback for new profiles if region cannot be auto-detected")}>
            <TextField fullWidth size="small" value={s.defaultRegion} onChange={(e) => s.setDefaultRegion(e.target.value)} inputProps={{ "aria-label": t("Default Region") }} />
          </Setting>
        </Section>
        {isDesktopApp() && <RightClickUploadSection />}
        <Section title={t("Performance & Behavior")}>
          <Setting label={t("Max Concurrent Transfers")} description={concurrency === 1 ? t("Allow 1 upload or download at a time") : t("Allow up to {count} simultaneous uploads/downloads", { count: concurrency })}>
            <Slider min={1} max={20} step={1} value={concurrency} valueLabelDisplay="auto" aria-label={t("Max Concurrent Transfers")}
              onChange={(_, v) => setConcurrency(v as number)}
              onChangeCommitted={(_, v) => {
                if (v !== s.maxConcurrentTransfers) {
                  s.setMaxConcurrentTransfers(v as number);
                  toast.success(t("Transfer concurrency updated"), t("Set to {value}", { value: v as number }));
                }
              }} />
          </Setting>
          <Setting
            label={t("Parts per large file")}
            description={parts === 1
              ? t("Files over 100 MiB upload 1 part at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.")
              : t("Files over 100 MiB upload {count} parts at a time. Failed parts are retried on their own, and an interrupted upload continues from the parts already sent. With a bandwidth limit, parts go one at a time.", { count: parts })}
          >
            <Slider min={1} max={16} step={1} value={parts} valueLabelDisplay="auto" aria-label={t("Parts per large file")}
              onChange={(_, v) => setParts(v as number)}
              onChangeCommitted={async (_, v) => {
                const value = v as number;
                if (value === s.partsPerUpload) return;
                try {
                  if (isDesktopApp()) await transferApi.setPartConcurrency(value);
                  s.setPartsPerUpload(value);
                  toast.success(t("Parts per file updated"), t("Set to {value}", { value }));
                } catch (e) {
                  setParts(useSettingsStore.getState().partsPerUpload);
                  toast.error(t("Could not update parts per file"), errorText(e));
                }
              }} />
          </Setting>
          <Setting label={t("Bandwidth per transfer")} description={t("Limits each newly queued upload or download, including sync, cross-profile copy and restore. Existing jobs keep their limit. Concurrent jobs each get this allowance; this is not a total app limit.")}>
            <Box sx={{ display: "flex", gap: 1, alignItems: "flex-start" }}>
              <TextField
                size="small" label={t("Limit (KiB/s)")} value={bandwidth} inputProps={{ inputMode: "numeric" }} sx={{ flex: 1 }}
                error={!bandwidthValid || bandwidthError !== null}
                helperText={bandwidthError ?? t("0 is unlimited. Otherwise 64 to 1,048,576 KiB/s.")}
                onChange={(e) => (setBandwidth(e.target.value), setBandwidthError(null))}
              />
              <Button variant="contained" disabled={!bandwidthValid || Number(bandwidth) === s.transferBandwidthKiB || savingBandwidth} onClick={() => void applyBandwidth()}>
                {savingBandwidth ? t("Saving...") : t("Apply")}
              </Button>
            </Box>
          </Setting>
          <Setting label={t("Text Preview Size Limit")} description={t("Load text, HTML, and code objects up to {size} MB. Images, audio, video, and PDFs are streamed and do not use this memory limit.", { size: preview })}>
            <Slider min={1} max={100} step={1} value={preview} valueLabelDisplay="auto" valueLabelFormat={(v) => `${v} MB`} aria-label={t("Text Preview Size Limit")}
              onChange={(_, v) => setPreview(v as number)}
              onChangeCommitted={(_, v) => {
                if (v !== s.maxTextPreviewSizeMb) {
                  s.setMaxTextPreviewSizeMb(v as number);
                  toast.success(t("Preview limit updated"), t("Text previews can use up to {size} MB", { size: v as number }));
                }
              }} />
          </Setting>
          <Setting label={t("Auto-refresh on Focus")} description={t("Automatically refresh object list when returning to the app")}>
            <Switch checked={s.autoRefreshOnFocus} inputProps={{ "aria-label": t("Auto-refresh on Focus") }}
              onChange={(e) => (s.setAutoRefreshOnFocus(e.target.checked), toast.success(t("Behavior updated"), e.target.checked ? t("Auto-refresh enabled") : t("Auto-refresh disabled")))} />
          </Setting>
        </Section>
        <Section title={t("Data & Storage")}>
          <Setting testId="log-file-path" label={t("Diagnostic Log File")} description={logInfo ? logInfo.log_file_path : isDesktopApp() ? (logInfo === undefined ? t("Loading...") : t("Unavailable")) : t("Desktop app only")}>
            <Button size="small" variant="outlined" disabled={!logInfo} onClick={() => logInfo && copyToClipboard(logInfo.log_file_path).then(() => toast.success(t("Log path copied")), (e) => toast.error(t("Copy failed"), errorText(e)))}>
              {t("Copy Path")}
            </Button>
          </Setting>
          {logInfo?.panic_log_exists && <Setting testId="panic-log-path" label={t("Last Panic Log")} description={logInfo.panic_log_path} />}
          <Setting label={t("Cached Bucket and Object Data")} description={t("Clear cached bucket lists, discovered regions, and open object views to force fresh fetches from S3")}>
            <Button size="small" variant="outlined" onClick={() => void clearCache()}>{t("Clear Cache")}</Button>
          </Setting>
        </Section>
        <UpdatesSection />
        <SystemMonitor />
      </Stack>
    </Box>
  );
}
