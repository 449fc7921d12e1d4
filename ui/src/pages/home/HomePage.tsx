// The start page: what the program does, direct access to a bucket, the backup summary and the
// feature grid; with ?view=discovery every bucket of the active profile with its actions.
import { useDeferredValue, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import IconButton from "@mui/material/IconButton";
import LinearProgress from "@mui/material/LinearProgress";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import Paper from "@mui/material/Paper";
import Skeleton from "@mui/material/Skeleton";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableHead from "@mui/material/TableHead";
import TableRow from "@mui/material/TableRow";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import ArrowBack from "@mui/icons-material/ArrowBack";
import MoreVert from "@mui/icons-material/MoreVert";
import RefreshIcon from "@mui/icons-material/Refresh";
import { syncJobsApi, errorText, isDesktopApp, SYNC_CHANGED_EVENT } from "../../lib/api";
import { useBuckets } from "../../lib/buckets";
import { useNow } from "../../lib/clock";
import { localeTag, useLanguage, useT } from "../../lib/i18n";
import { listen } from "../../lib/ipc";
import { toast, useAppStore, useHistoryStore, useProfileDialogStore, useProfileStore, type Profile } from "../../lib/stores";
import { labelStyle } from "../../lib/theme";
import { openGuide } from "../guide/guide";
import { BucketActionDialog, type BucketAction } from "./BucketActionDialog";
import {
  filterBuckets, parseS3Address, protectionKey, relativeTime, storageDestinations, summarizeBackups,
  type AttentionReason, type BucketProtection, type PlanSummary,
} from "./homeRules";

const DEFAULT_REGION = "us-east-1";


function openLink(navigate: (p: string) => void, label: string, path: string) {
  useAppStore.getState().addTab({ title: label, path, icon: label.toLowerCase() });
  navigate(path);
}


type Overview =
  | { state: "unavailable" }
  | { state: "loading" }
  | { state: "ready"; jobs: PlanSummary[]; protection: Map<string, BucketProtection | null> }
  | { state: "error"; message: string };

/** The plans and the protection of their buckets, reloaded on every "sync-changed". */
function useBackupsOverview(): Overview {
  const [overview, setOverview] = useState<Overview>(() => (isDesktopApp() ? { state: "loading" } : { state: "unavailable" }));
  useEffect(() => {
    if (!isDesktopApp()) return;
    let mounted = true;
    let loadNumber = 0;
    const asked = new Map<string, Promise<BucketProtection | null>>();
    const protectionOf = (profileId: string, bucket: string) => {
      const key = protectionKey(profileId, bucket);
      let p = asked.get(key);
      if (!p) {
        p = (syncJobsApi.bucketProtection(profileId, bucket) as Promise<BucketProtection>).catch(() => {
          asked.delete(key);
          return null;
        });
        asked.set(key, p);
      }
      return p.then((v) => [key, v] as const);
    };
    const load = async () => {
      const mine = ++loadNumber;
      const current = () => mounted && mine === loadNumber;
      try {
        const jobs = ((await syncJobsApi.listJobs()) as PlanSummary[]) ?? [];
        const pairs = await Promise.all(jobs.flatMap((j) => storageDestinations(j).map((d) => protectionOf(d.profile_id ?? "", d.bucket ?? ""))));
        if (current()) setOverview({ state: "ready", jobs, protection: new Map(pairs) });
      } catch (e) {
        if (current()) setOverview({ state: "error", message: errorText(e) });
      }
    };
    void load();
    let off: (() => void) | null = null;
    listen(SYNC_CHANGED_EVENT, () => mounted && void load()).then(
      (f) => (mounted ? (off = f) : f()),
      (e) => console.error("Could not listen for backup changes:", e),
    );
    return () => {
      mounted = false;
      off?.();
    };
  }, []);
  return overview;
}

export function HomePage() {
  const [params] = useSearchParams();
  const profiles = useProfileStore((s) => s.profiles);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const active = profiles.find((p) => p.id === activeId);
  const discovery = params.get("view") === "discovery";
  if (profiles.length === 0) return <HomeOverview />;
  if (!active) {
    return <NoProfileSelected />;
  }
  return discovery ? <DiscoveryView profile={active} /> : <HomeOverview profile={active} />;
}

function NoProfileSelected() {
  const t = useT();
  return (
    <Box sx={{ p: 6, textAlign: "center" }}>
      <Typography variant="h2" sx={{ mb: 1 }}>{t("No Profile Selected")}</Typography>
      <Typography sx={{ color: "text.secondary" }}>
        {t("Select an existing profile from the top bar or create a new one to start browsing your S3 buckets.")}
      </Typography>
    </Box>
  );
}

function Card({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <Paper variant="outlined" aria-label={label} sx={{ p: 2.5, borderRadius: 4, minWidth: 0 }}>
      {children}
    </Paper>
  );
}

function SmallLabel({ children }: { children: ReactNode }) {
  return <Typography sx={{ ...labelStyle, color: "text.secondary", mb: 0.5 }}>{children}</Typography>;
}

function HomeOverview({ profile }: { profile?: Profile }) {
  const t = useT();
  const navigate = useNavigate();
  const entries = useHistoryStore((s) => s.recentPathEntries);
  const recent = profile ? entries.filter((e) => e.profileId === profile.id).map((e) => e.path) : [];
  const twoColumns = { display: "grid", gap: 2.5, gridTemplateColumns: { xs: "1fr", md: "minmax(0,1.4fr) minmax(0,1fr)" }, "@media (min-width:880px)": { gridTemplateColumns: "minmax(0,1.4fr) minmax(0,1fr)" } };
  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, width: "100%", maxWidth: 1200, mx: "auto", display: "flex", flexDirection: "column", gap: 4 }}>
      <Box sx={twoColumns}>
        <Box>
          <SmallLabel>{profile ? `Quelt Secure Data · ${profile.name}` : "Quelt Secure Data"}</SmallLabel>
          <Typography variant="h1" sx={{ mb: 1.5 }}>{t("Store, share and back up your data in object storage")}</Typography>
          <Typography sx={{ color: "text.secondary" }}>
            {t("One app for your files on Quelt Object Storage or another S3-compatible service, and for scheduled, verified backups that follow the 3-2-1 rule.")}
          </Typography>
        </Box>
        {profile ? <DirectAccessCard profile={profile} recent={recent.slice(0, 3)} /> : <ConnectCard />}
      </Box>
      <Box sx={twoColumns}>
        <RuleSection />
        <BackupsCard onOpen={() => openLink(navigate, "Sync", "/sync")} />
      </Box>
      <FeatureGrid />
    </Box>
  );
}

function DirectAccessCard({ profile, recent }: { profile: Profile; recent: string[] }) {
  const t = useT();
  const navigate = useNavigate();
  const [text, setText] = useState("");
  const lastStart = useRef(0);
  const discovered = useAppStore((s) => s.discoveredRegions);

  const openS3Uri = (value: string) => {
    const now = Date.now();
    if (now - lastStart.current < 500) return;
    lastStart.current = now;
    const trimmed = value.trim();
    if (trimmed === "") return void toast.error(t("Enter S3 URI"), t("Please enter a valid S3 URI."));
    const target = parseS3Address(trimmed, (b) => discovered[b] || profile.region || DEFAULT_REGION);
    if (!target) return void toast.error(t("Invalid S3 URI"), t("Path must start with s3://bucket-name/"));
    useHistoryStore.getState().addPath(target.recentPath, profile.id);
    useAppStore.getState().addTab({ title: target.bucket, path: target.route, icon: "bucket" });
    navigate(target.route);
  };
  const listAll = () => {
    const path = "/?view=discovery";
    const app = useAppStore.getState();
    if (app.activeTabId && app.activeTabId !== "home") app.updateTab(app.activeTabId, { title: "Buckets", path, icon: "cloud" });
    else app.addTab({ title: "Buckets", path, icon: "cloud" });
    navigate(path);
  };
  return (
    <Card label={t("Direct access")}>
      <Typography variant="h3" sx={{ mb: 1.5 }}>{t("Direct access")}</Typography>
      <Box component="form" onSubmit={(e: FormEvent) => (e.preventDefault(), openS3Uri(text))} sx={{ display: "flex", gap: 1 }}>
        <TextField
          size="small"
          fullWidth
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder="s3://bucket/prefix/"
          slotProps={{ htmlInput: { "aria-label": t("Bucket or folder address"), spellCheck: false, autoCapitalize: "off", autoCorrect: "off" } }}
        />
        <Button type="submit" variant="contained">{t("Go")}</Button>
      </Box>
      <Button variant="outlined" fullWidth sx={{ mt: 1.5 }} onClick={listAll}>{t("List All Buckets")}</Button>
      {recent.length > 0 && (
        <Box sx={{ mt: 2 }}>
          <SmallLabel>{t("Recent paths")}</SmallLabel>
          <Box sx={{ display: "flex", flexWrap: "wrap", gap: 0.75 }}>
            {recent.map((p) => (
              <Chip key={p} size="small" label={p} onClick={() => openS3Uri(p)} sx={{ maxWidth: "100%" }} />
            ))}
          </Box>
        </Box>
      )}
    </Card>
  );
}

function ConnectCard() {
  const t = useT();
  const navigate = useNavigate();
  const show = useProfileDialogStore((s) => s.show);
  return (
    <Card label={t("Connect to Quelt Object Storage")}>
      <Typography variant="h3" sx={{ mb: 1 }}>{t("Connect to Quelt Object Storage")}</Typography>
      <Typography variant="body2" sx={{ color: "text.secondary", mb: 2 }}>
        {t("Add a profile with the access key and secret key issued by Quelt Cloud. Other S3-compatible services work too.")}
      </Typography>
      <Box sx={{ display: "flex", gap: 1, flexWrap: "wrap" }}>
        <Button variant="contained" onClick={show}>{t("Connect Account")}</Button>
        <Button variant="outlined" onClick={() => openGuide(navigate, "connect")}>{t("Read the user guide")}</Button>
      </Box>
      <Typography variant="body2" sx={{ color: "text.secondary", mt: 2.5, mb: 1 }}>{t("Backups to a folder, a USB drive or a server need no account.")}</Typography>
      <Button size="small" onClick={() => openLink(navigate, "Sync", "/sync")}>{t("Create a backup plan")}</Button>
    </Card>
  );
}

function RuleSection() {
  const t = useT();
  const steps = [
    ["3", t("copies of your data"), t("The original, a backup in object storage, and a second copy somewhere else."), t("A backup job to object storage, plus a job that copies it on")],
    ["2", t("kinds of storage"), t("Different media, so a single failure cannot take every copy."), t("Folders, USB, NAS · SFTP, SMB, WebDAV, FTPS · OneDrive, Google Drive")],
    ["1", t("copy off-site"), t("Object storage keeps a copy away from your office. Versioning and Object Lock on the bucket guard it."), t("Quelt Object Storage or another S3-compatible service")],
  ];
  return (
    <Box>
      <SmallLabel>{t("Backup rule")}</SmallLabel>
      <Typography variant="h2" sx={{ mb: 1 }}>{t("3-2-1 backup, built in")}</Typography>
      <Typography sx={{ color: "text.secondary", mb: 2 }}>
        {t("Every run is checked for ransomware before it writes and verified after. Missed runs catch up, and a folder can be restored as it was at an earlier time.")}
      </Typography>
      <Box sx={{ display: "grid", gap: 1.5 }}>
        {steps.map(([numeral, title, text, how]) => (
          <Box key={numeral} sx={{ display: "flex", gap: 2, alignItems: "flex-start" }}>
            <Typography sx={{ fontSize: 32, fontWeight: 800, lineHeight: 1, color: "primary.main", minWidth: 28 }}>{numeral}</Typography>
            <Box sx={{ minWidth: 0 }}>
              <Typography sx={{ fontWeight: 700 }}>{title}</Typography>
              <Typography variant="body2">{text}</Typography>
              <Typography variant="caption" sx={{ color: "text.secondary" }}>{how}</Typography>
            </Box>
          </Box>
        ))}
      </Box>
    </Box>
  );
}

const REASON_TAG: Record<AttentionReason, [string, "error" | "warning"]> = {
  blocked: ["Stopped for review", "error"],
  failed: ["Last run failed", "error"],
  overdue: ["Overdue", "warning"],
};

function BackupsCard({ onOpen }: { onOpen: () => void }) {
  const t = useT();
  const overview = useBackupsOverview();
  const now = useNow(overview);
  const openButton = (label: string) => (
    <Button variant="outlined" size="small" onClick={onOpen} sx={{ mt: 2 }}>{label}</Button>
  );
  let body: ReactNode;
  if (overview.state === "loading") {
    body = (
      <Box role="status" aria-label={t("Loading backup status")}>
        <Skeleton width="60%" /><Skeleton /><Skeleton /><Skeleton width="80%" />
      </Box>
    );
  } else if (overview.state === "unavailable") {
    body = (
      <>
        <Typography sx={{ fontWeight: 700 }}>{t("Available in the desktop app")}</Typography>
        <Typography variant="body2" sx={{ color: "text.secondary" }}>
          {t("Backup jobs run in the Quelt Secure Data desktop app. Their status appears here when you open it there.")}
        </Typography>
      </>
    );
  } else if (overview.state === "error") {
    body = (
      <>
        <Typography sx={{ fontWeight: 700 }}>{t("Backup status could not be read")}</Typography>
        <Typography variant="body2" sx={{ color: "error.main", overflowWrap: "anywhere" }} data-testid="backups-error">{overview.message}</Typography>
        {openButton(t("Open Backup & recovery"))}
      </>
    );
  } else if (overview.jobs.length === 0) {
    body = (
      <>
        <Typography sx={{ fontWeight: 700 }}>{t("No backups yet")}</Typography>
        <Typography variant="body2" sx={{ color: "text.secondary" }}>
          {t("Add a job that copies a folder, drive, server or cloud to object storage. Then add a second job that copies that folder from object storage somewhere else to complete 3-2-1.")}
        </Typography>
        {openButton(t("Set up a backup"))}
      </>
    );
  } else {
    const s = summarizeBackups(overview.jobs, overview.protection, now);
    const bars: [string, number][] = [
      [t("Backed up recently"), s.current], [t("Second copy elsewhere"), s.secondCopy], [t("Old versions kept"), s.versioned], [t("Object Lock"), s.locked],
    ];
    body = (
      <>
        <Box sx={{ display: "flex", alignItems: "baseline", gap: 1 }}>
          <Typography sx={{ fontSize: 36, fontWeight: 800 }}>{s.sources}</Typography>
          <Typography>{s.sources === 1 ? t("source backed up") : t("sources backed up")}</Typography>
        </Box>
        <Typography variant="body2" sx={{ color: "text.secondary", mb: 1.5 }}>{t("Last backup {when}", { when: relativeTime(t, s.lastBackupAt, now) })}</Typography>
        {bars.map(([label, done]) => (
          <Box key={label} sx={{ mb: 1 }}>
            <Box sx={{ display: "flex", justifyContent: "space-between" }}>
              <Typography variant="body2">{label}</Typography>
              <Typography variant="body2">{t("{done} of {total}", { done, total: s.sources })}</Typography>
            </Box>
            <LinearProgress variant="determinate" value={s.sources ? (done / s.sources) * 100 : 0} color={done === s.sources ? "success" : "warning"} />
          </Box>
        ))}
        {s.unchecked > 0 && (
          <Typography variant="caption" sx={{ color: "text.secondary" }}>
            {t("Bucket settings for {count} of {total} could not be read yet.", { count: s.unchecked, total: s.sources })}
          </Typography>
        )}
        {s.attention.length > 0 && (
          <Box sx={{ mt: 1.5 }}>
            <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{t("Needs attention")}</Typography>
            {s.attention.slice(0, 3).map(({ plan, reason }) => (
              <Box key={plan.id} sx={{ display: "flex", justifyContent: "space-between", gap: 1, py: 0.25 }}>
                <Typography variant="body2" noWrap sx={{ minWidth: 0 }}>{plan.spec.name}</Typography>
                <Chip size="small" color={REASON_TAG[reason][1]} variant="outlined" label={t(REASON_TAG[reason][0])} />
              </Box>
            ))}
            {s.attention.length > 3 && <Typography variant="caption">{t("and {count} more", { count: s.attention.length - 3 })}</Typography>}
          </Box>
        )}
        {openButton(t("Open Backup & recovery"))}
      </>
    );
  }
  return (
    <Card label={t("Your backups")}>
      <Typography variant="h3" sx={{ mb: 1.5 }}>{t("Your backups")}</Typography>
      {body}
    </Card>
  );
}

function FeatureGrid() {
  const t = useT();
  const navigate = useNavigate();
  const features: [string, string, [string, string, string] | null][] = [
    [t("Browse and find"), t("Buckets and folders, search in a folder or across everything below it, favourites and recent places."), [t("Open Favorites"), "Favorites", "/favorites"]],
    [t("Upload and download"), t("Files, whole folders and web links. Large files go up in parts, resume after a restart and never overwrite a file on the bucket unless you confirm it."), [t("Open Uploads"), "Uploads", "/uploads"]],
    [t("Right-click upload"), t("Upload from the right-click menu of Finder, Explorer, GNOME Files or Dolphin, without opening the app."), null],
    [t("Preview and edit"), t("Images, video, audio, PDF and text open in the app. Text files can be edited, and a change by someone else is never overwritten."), null],
    [t("Share and control"), t("Links that expire, public URLs, permissions, metadata and version history."), null],
    [t("Copy between profiles"), t("Copy files and folders from one profile to another. Files already at the destination are left alone."), null],
    [t("Sync and backup"), t("Scheduled, one-way jobs between object storage and folders, USB drives, NAS, SFTP, SMB, WebDAV, FTPS, OneDrive, SharePoint and Google Drive."), [t("Open Backup"), "Sync", "/sync"]],
  ];
  return (
    <Box>
      <SmallLabel>{t("In the app")}</SmallLabel>
      <Typography variant="h2" sx={{ mb: 2 }}>{t("Everything Quelt Secure Data does")}</Typography>
      <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: "repeat(auto-fill, minmax(240px, 1fr))" }}>
        {features.map(([title, text, link]) => (
          <Card key={title}>
            <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{title}</Typography>
            <Typography variant="body2" sx={{ color: "text.secondary" }}>{text}</Typography>
            {link && <Button size="small" sx={{ mt: 1, px: 0 }} onClick={() => openLink(navigate, link[1], link[2])}>{link[0]}</Button>}
          </Card>
        ))}
      </Box>
    </Box>
  );
}

const HEAD_SX = { fontWeight: 700 };

function DiscoveryView({ profile }: { profile: Profile }) {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const { buckets, isLoading, error, refresh } = useBuckets({ enabled: true });
  const [filter, setFilter] = useState("");
  const deferred = useDeferredValue(filter);
  const [action, setAction] = useState<BucketAction | null>(null);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; name: string; region: string; profileId: string } | null>(null);
  const shown = useMemo(() => filterBuckets(buckets, deferred), [buckets, deferred]);
  const dateFormat = useMemo(() => new Intl.DateTimeFormat(localeTag(language), { dateStyle: "medium" }), [language]);

  useEffect(() => {
    if (error) toast.error(t("Failed to load buckets"), error);
  }, [error, t]);
  useEffect(() => {
    setAction(null);
    setMenu(null);
  }, [profile.id]);

  const open = (name: string, region: string) => {
    const path = `/bucket?name=${name}&region=${region}`;
    useAppStore.getState().addTab({ title: name, path, icon: "bucket" });
    navigate(path);
  };
  const created = (d: string | null | undefined) => {
    if (!d) return "—";
    const date = new Date(d);
    return Number.isNaN(date.getTime()) ? "—" : dateFormat.format(date);
  };
  const count = shown.length;
  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, width: "100%", maxWidth: 1200, mx: "auto" }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1, mb: 2 }}>
        <IconButton aria-label={t("Back")} onClick={() => navigate("/")}><ArrowBack /></IconButton>
        <Box sx={{ minWidth: 0 }}>
          <Typography variant="h1">{t("All Buckets")}</Typography>
          <Typography variant="body2" sx={{ color: "text.secondary" }}>
            {profile.name} • {count === 1 ? t("{count} bucket", { count }) : t("{count} buckets", { count })}
          </Typography>
        </Box>
      </Box>
      <Box sx={{ display: "flex", gap: 1, alignItems: "center", mb: 2, flexWrap: "wrap" }}>
        <Button variant="contained" onClick={() => setAction({ mode: "create", region: profile.region || DEFAULT_REGION, profileId: profile.id })}>
          {t("Create bucket")}
        </Button>
        <TextField size="small" value={filter} onChange={(e) => setFilter(e.target.value)} placeholder={t("Search buckets...")} sx={{ flex: 1, minWidth: 180 }}
          slotProps={{ htmlInput: { "aria-label": t("Search buckets...") } }} />
        <Tooltip title={t("Refresh bucket list")}>
          <span>
            <IconButton aria-label={t("Refresh bucket list")} disabled={isLoading} onClick={() => void refresh()}>
              {isLoading ? <CircularProgress size={20} /> : <RefreshIcon />}
            </IconButton>
          </span>
        </Tooltip>
      </Box>
      {isLoading && buckets.length === 0 ? (
        <Paper variant="outlined">
          <Table size="small">
            <TableHead>
              <TableRow>{[t("Name"), t("Region"), t("Created"), t("Size")].map((h) => <TableCell key={h} sx={HEAD_SX}>{h}</TableCell>)}</TableRow>
            </TableHead>
            <TableBody>
              {[0, 1, 2, 3, 4].map((i) => (
                <TableRow key={i}>{[0, 1, 2, 3].map((j) => <TableCell key={j}><Skeleton /></TableCell>)}</TableRow>
              ))}
            </TableBody>
          </Table>
        </Paper>
      ) : count === 0 ? (
        <Box sx={{ textAlign: "center", py: 6 }}>
          <Typography variant="h3" sx={{ mb: 1.5 }}>{filter.trim() !== "" ? t("No buckets match your search") : t("No Buckets Found")}</Typography>
          <Button variant="outlined" onClick={() => void refresh()}>{t("Refresh List")}</Button>
        </Box>
      ) : (
        <Paper variant="outlined" sx={{ overflowX: "auto" }}>
          <Table size="small" aria-label={t("buckets table")}>
            <TableHead>
              <TableRow>
                {[t("Bucket Name"), t("Region"), t("Created"), t("Total Size"), t("Actions")].map((h) => <TableCell key={h} sx={HEAD_SX}>{h}</TableCell>)}
              </TableRow>
            </TableHead>
            <TableBody>
              {shown.map((b) => {
                const region = b.region || profile.region || DEFAULT_REGION;
                return (
                  <TableRow key={b.name} hover sx={{ cursor: "pointer" }} onClick={() => open(b.name, region)}>
                    <TableCell sx={{ fontWeight: 600, overflowWrap: "anywhere" }}>{b.name}</TableCell>
                    <TableCell><Chip size="small" label={region} /></TableCell>
                    <TableCell>{created(b.creation_date)}</TableCell>
                    <TableCell>{(b as { total_size?: string | null }).total_size || "—"}</TableCell>
                    <TableCell>
                      <IconButton
                        size="small"
                        aria-label={t("Manage {name}", { name: b.name })}
                        onClick={(e) => {
                          e.stopPropagation();
                          setMenu({ anchor: e.currentTarget, name: b.name, region, profileId: profile.id });
                        }}
                      >
                        <MoreVert fontSize="small" />
                      </IconButton>
                    </TableCell>
                  </TableRow>
                );
              })}
            </TableBody>
          </Table>
        </Paper>
      )}
      <Menu open={menu !== null && menu.profileId === profile.id} anchorEl={menu?.anchor} onClose={() => setMenu(null)}>
        <MenuItem onClick={() => (menu && setAction({ mode: "policy", bucket: menu.name, region: menu.region, profileId: menu.profileId }), setMenu(null))}>
          {t("Edit bucket policy")}
        </MenuItem>
        <MenuItem sx={{ color: "error.main" }} onClick={() => (menu && setAction({ mode: "delete", bucket: menu.name, region: menu.region, profileId: menu.profileId }), setMenu(null))}>
          {t("Delete bucket")}
        </MenuItem>
      </Menu>
      {action && action.profileId === profile.id && <BucketActionDialog action={action} onClose={() => setAction(null)} />}
    </Box>
  );
}

