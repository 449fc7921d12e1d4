// The application frame: top bar, tab strip, drawer, status bar and the dialogs mounted once.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import Drawer from "@mui/material/Drawer";
import IconButton from "@mui/material/IconButton";
import InputBase from "@mui/material/InputBase";
import List from "@mui/material/List";
import ListItemButton from "@mui/material/ListItemButton";
import ListItemIcon from "@mui/material/ListItemIcon";
import ListItemText from "@mui/material/ListItemText";
import Skeleton from "@mui/material/Skeleton";
import ToggleButton from "@mui/material/ToggleButton";
import ToggleButtonGroup from "@mui/material/ToggleButtonGroup";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import useMediaQuery from "@mui/material/useMediaQuery";
import { useTheme } from "@mui/material/styles";
import AddIcon from "@mui/icons-material/Add";
import CloseIcon from "@mui/icons-material/Close";
import CloudOutlined from "@mui/icons-material/CloudOutlined";
import DarkModeOutlined from "@mui/icons-material/DarkModeOutlined";
import DownloadOutlined from "@mui/icons-material/DownloadOutlined";
import HistoryOutlined from "@mui/icons-material/HistoryOutlined";
import HomeOutlined from "@mui/icons-material/HomeOutlined";
import InfoOutlined from "@mui/icons-material/InfoOutlined";
import LightModeOutlined from "@mui/icons-material/LightModeOutlined";
import MenuBookOutlined from "@mui/icons-material/MenuBookOutlined";
import MenuIcon from "@mui/icons-material/Menu";
import SearchIcon from "@mui/icons-material/Search";
import SettingsOutlined from "@mui/icons-material/SettingsOutlined";
import SettingsBrightnessOutlined from "@mui/icons-material/SettingsBrightnessOutlined";
import StarBorder from "@mui/icons-material/StarBorder";
import Star from "@mui/icons-material/Star";
import SyncOutlined from "@mui/icons-material/SyncOutlined";
import UploadOutlined from "@mui/icons-material/UploadOutlined";
import Inventory2Outlined from "@mui/icons-material/Inventory2Outlined";

import { BaseDialog } from "./BaseDialog";
import { BrandMark } from "./BrandMark";
import { ToastHost } from "./ToastHost";
import { ProfileDialog } from "./ProfileDialog";
import { ProfileSwitcher } from "./ProfileSwitcher";
import { TransfersPanel } from "./TransfersPanel";
import { QuickUploadDialog } from "./quickupload/QuickUploadDialog";
import { UpdateBanner } from "./update/UpdateBanner";
import { bucketRoute, cacheAgeText, parseLocation, tabTitle } from "./frameParts";
import { isDesktopApp, listen, shellInfo } from "../lib/ipc";
import { profileApi, transferApi } from "../lib/api";
import { isLanguage, LANGUAGES, useLanguageStore, useT } from "../lib/i18n";
import { useAppStore, useHistoryStore, useProfileDialogStore, useProfileStore, useSettingsStore, type Profile } from "../lib/stores";
import { useBuckets } from "../lib/buckets";
import { formatTransferSpeed, isActive, startTransferWiring, totalTransferSpeed, useTransferStore } from "../lib/transfers";
import { heroEntrance, labelStyle, tokensOf } from "../lib/theme";
import { openGuide } from "../pages/guide/guide";

const TOP_BAR = 48;
const TAB_STRIP = 36;
const DRAWER = 260;
const STATUS_BAR = 28;
const NARROW = "(max-width:900px)";
// "/jobs" is the older address of "/sync", which it replaces itself by.
const PROFILE_FREE_ROUTES = ["/", "/sync", "/jobs", "/settings", "/guide"];

const TAB_ICONS: Record<string, typeof CloudOutlined> = {
  home: HomeOutlined, star: StarBorder, recent: HistoryOutlined, upload: UploadOutlined, download: DownloadOutlined,
  settings: SettingsOutlined, sync: SyncOutlined, search: SearchIcon, guide: MenuBookOutlined,
};
const iconOf = (key: string) => TAB_ICONS[key] ?? CloudOutlined;

const NAV = [
  { title: "Home", label: "Home", route: "/", needsProfile: false, Icon: HomeOutlined },
  { title: "Favorites", label: "Favorites", route: "/favorites", needsProfile: true, Icon: StarBorder },
  { title: "Recent", label: "Recent", route: "/recent", needsProfile: true, Icon: HistoryOutlined },
  { title: "Downloads", label: "Downloads", route: "/downloads", needsProfile: true, Icon: DownloadOutlined },
  { title: "Sync", label: "Backup", route: "/sync", needsProfile: false, Icon: SyncOutlined },
];

const currentPath = (loc: { pathname: string; search: string }) => `${loc.pathname}${loc.search}`;
const activeProfileOf = (s: { profiles: Profile[]; activeProfileId: string | null }) =>
  s.profiles.find((p) => p.id === s.activeProfileId);

/** Opens a route in a tab for the search box: re-points the active tab where allowed. */
export function openInTab(path: string, title: string, icon: string, requiredIcon?: string): void {
  const app = useAppStore.getState();
  const same = app.tabs.find((t) => t.path === path);
  if (same) return app.setActiveTab(same.id);
  const current = app.tabs.find((t) => t.id === app.activeTabId);
  if (current && current.id !== "home" && (requiredIcon === undefined || current.icon === requiredIcon)) {
    app.updateTab(current.id, { title, path, icon });
    return;
  }
  app.addTab({ title, path, icon });
}

function LanguageToggle() {
  const t = useT();
  const language = useLanguageStore((s) => s.language);
  const setPreference = useLanguageStore((s) => s.setPreference);
  return (
    <Tooltip title={t("Language")}>
      <ToggleButtonGroup size="small" exclusive value={language} onChange={(_, v) => isLanguage(v) && setPreference(v)} aria-label={t("Language")}>
        {LANGUAGES.map((l) => (
          <ToggleButton key={l.value} value={l.value} sx={{ px: 1, py: 0.25 }}>
            {l.value.toUpperCase()}
          </ToggleButton>
        ))}
      </ToggleButtonGroup>
    </Tooltip>
  );
}

function SearchBox() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const ref = useRef<HTMLInputElement>(null);
  const [focused, setFocused] = useState(false);
  const [text, setText] = useState("");
  const routeQuery = location.pathname === "/search" ? (new URLSearchParams(location.search).get("q") ?? "") : "";
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && ((!e.shiftKey && e.key.toLowerCase() === "k") || (e.shiftKey && e.key.toLowerCase() === "p"))) {
        e.preventDefault();
        ref.current?.focus();
        ref.current?.select();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const submit = () => {
    const value = text.trim();
    if (!value) return;
    const loc = parseLocation(value);
    if (loc) {
      const profile = activeProfileOf(useProfileStore.getState());
      const region = loc.region ?? useAppStore.getState().discoveredRegions[loc.bucket] ?? profile?.region ?? "us-east-1";
      const route = bucketRoute(loc.bucket, region, loc.folder);
      useHistoryStore.getState().addPath(`s3://${loc.bucket}${loc.region ? `@${loc.region}` : ""}/${loc.folder}`, profile?.id);
      openInTab(route, loc.bucket, "bucket");
      navigate(route);
    } else {
      const route = `/search?${new URLSearchParams({ q: value }).toString()}`;
      openInTab(route, value, "search", "search");
      navigate(route);
    }
    ref.current?.blur();
  };
  return (
    <Box sx={{ flex: 1, maxWidth: 450, mx: "auto", display: "flex", alignItems: "center", gap: 1, px: 1.25, height: 30, borderRadius: 2, bgcolor: "action.hover", border: 1, borderColor: "divider", minWidth: 120 }}>
      <SearchIcon fontSize="small" sx={{ color: "text.secondary" }} />
      <InputBase
        inputRef={ref}
        value={focused ? text : routeQuery}
        onFocus={() => {
          setText(routeQuery);
          setFocused(true);
        }}
        onBlur={() => setFocused(false)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") submit();
          if (e.key === "Escape") ref.current?.blur();
        }}
        placeholder={t("Search files in all buckets…")}
        inputProps={{ "aria-label": t("Search files in all buckets") }}
        sx={{ flex: 1, fontSize: 12 }}
      />
      {focused && text !== "" && (
        <IconButton size="small" aria-label={t("Clear")} onMouseDown={(e) => e.preventDefault()} onClick={() => setText("")}>
          <CloseIcon sx={{ fontSize: 14 }} />
        </IconButton>
      )}
    </Box>
  );
}

function TopBar({ narrow }: { narrow: boolean }) {
  const t = useT();
  const hasActive = useProfileStore((s) => s.activeProfileId !== null);
  const themeMode = useAppStore((s) => s.themeMode);
  const setThemeMode = useAppStore((s) => s.setThemeMode);
  const toggleSidebar = useAppStore((s) => s.toggleSidebar);
  const ThemeIcon = themeMode === "light" ? LightModeOutlined : themeMode === "dark" ? DarkModeOutlined : SettingsBrightnessOutlined;
  const next = { light: "dark", dark: "system", system: "light" } as const;
  return (
    <Box component="header" sx={{ position: "fixed", top: 0, left: 0, right: 0, height: TOP_BAR, zIndex: 1260, display: "flex", alignItems: "center", gap: 1.5, px: 1.5, bgcolor: "background.paper", borderBottom: 1, borderColor: "divider" }}>
      {narrow && (
        <IconButton size="small" aria-label={t("Toggle navigation")} onClick={toggleSidebar}>
          <MenuIcon fontSize="small" />
        </IconButton>
      )}
      <BrandMark height={15} />
      {hasActive ? <SearchBox /> : <Box sx={{ flex: 1 }} />}
      <ProfileSwitcher />
      <LanguageToggle />
      <Tooltip title={t("Theme Settings")}>
        <IconButton size="small" aria-label={t("Theme Settings")} onClick={() => setThemeMode(next[themeMode])} data-mode={themeMode}>
          <ThemeIcon fontSize="small" />
        </IconButton>
      </Tooltip>
    </Box>
  );
}

function TabBar() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const tabs = useAppStore((s) => s.tabs);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const { setActiveTab, removeTab, addTab } = useAppStore.getState();
  const path = currentPath(location);
  useEffect(() => {
    const match = useAppStore.getState().tabs.find((tab) => tab.path === path);
    useAppStore.getState().setActiveTab(match ? match.id : null);
  }, [path]);
  const close = (id: string) => {
    if (id === activeTabId) {
      const others = tabs.filter((tab) => tab.id !== id);
      const last = others[others.length - 1];
      if (last) navigate(last.path);
    }
    removeTab(id);
  };
  return (
    <Box role="tablist" sx={{ position: "fixed", top: TOP_BAR, left: 0, right: 0, height: TAB_STRIP, zIndex: 1250, display: "flex", alignItems: "stretch", bgcolor: "background.default", borderBottom: 1, borderColor: "divider", overflowX: "auto", overflowY: "hidden" }}>
      {tabs.map((tab) => {
        const Icon = iconOf(tab.icon);
        const active = tab.id === activeTabId;
        const title = tabTitle(t, tab.title, tab.icon);
        return (
          <Box
            key={tab.id}
            role="tab"
            aria-selected={active}
            tabIndex={0}
            onClick={() => {
              setActiveTab(tab.id);
              navigate(tab.path);
            }}
            onKeyDown={(e) => e.key === "Enter" && (setActiveTab(tab.id), navigate(tab.path))}
            sx={{ width: 140, flexShrink: 0, display: "flex", alignItems: "center", gap: 0.75, px: 1.25, cursor: "pointer", opacity: active ? 1 : 0.7, "&:hover": { opacity: 1 }, borderRight: 1, borderColor: "divider", borderBottom: 2, borderBottomColor: active ? "primary.main" : "transparent", bgcolor: active ? "background.paper" : "transparent" }}
          >
            <Icon sx={{ fontSize: 14 }} />
            <Typography noWrap sx={{ ...labelStyle, flex: 1, minWidth: 0 }} title={title}>
              {title}
            </Typography>
            {tabs.length > 1 && (
              <IconButton
                size="small"
                aria-label={`${t("Close")} ${title}`}
                onClick={(e) => {
                  e.stopPropagation();
                  close(tab.id);
                }}
                sx={{ p: 0.25 }}
              >
                <CloseIcon sx={{ fontSize: 12 }} />
              </IconButton>
            )}
          </Box>
        );
      })}
      <Tooltip title={t("New Tab")}>
        <IconButton
          size="small"
          aria-label={t("New Tab")}
          sx={{ alignSelf: "center", mx: 0.5 }}
          onClick={() => {
            addTab({ title: "Explorer", path: "/", icon: "cloud" });
            navigate("/");
          }}
        >
          <AddIcon sx={{ fontSize: 16 }} />
        </IconButton>
      </Tooltip>
    </Box>
  );
}

function Sidebar({ narrow, onAbout }: { narrow: boolean; onAbout: () => void }) {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const open = useAppStore((s) => s.sidebarOpen);
  const setSidebarOpen = useAppStore((s) => s.setSidebarOpen);
  // The overlay opens only once the narrow layout has closed it: the wide layout's open state,
  // still set for one render when the window turns narrow, must not open it (an overlay opened
  // that way marked the whole page hidden from assistive technology, and could stay over it).
  const [narrowSettled, setNarrowSettled] = useState(false);
  useLayoutEffect(() => {
    if (!narrow) setNarrowSettled(false);
    else if (!open) setNarrowSettled(true);
  }, [narrow, open]);
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const { buckets, isLoading, fetchBuckets } = useBuckets();
  const favorites = useHistoryStore((s) => s.favorites);
  const shownBucket = location.pathname === "/bucket" ? new URLSearchParams(location.search).get("name") : null;
  const query = new URLSearchParams(location.search);
  const go = (title: string, path: string, icon: string) => {
    useAppStore.getState().addTab({ title, path, icon });
    navigate(path);
    if (narrow) setSidebarOpen(false);
  };
  const content = (
    <Box sx={{ width: DRAWER, display: "flex", flexDirection: "column", height: "100%", pt: narrow ? 1 : `${TOP_BAR + TAB_STRIP + 8}px`, pb: `${STATUS_BAR + 8}px` }}>
      <List dense sx={{ px: 1 }}>
        {NAV.map(({ title, label, route, needsProfile, Icon }) => {
          const disabled = needsProfile && !hasProfiles;
          const selected = route === "/" ? location.pathname === "/" && !query.has("view") : currentPath(location) === route || location.pathname === route;
          const item = (
            <ListItemButton key={title} selected={selected} disabled={disabled} onClick={() => go(title, route, title.toLowerCase())} sx={{ mb: 0.25 }}>
              <ListItemIcon sx={{ minWidth: 30 }}>
                <Icon sx={{ fontSize: 18 }} />
              </ListItemIcon>
              <ListItemText primary={t(label)} primaryTypographyProps={{ fontSize: 12, fontWeight: 600 }} />
            </ListItemButton>
          );
          return disabled ? (
            <Tooltip key={title} title={t("Create a profile first")} placement="right">
              <span>{item}</span>
            </Tooltip>
          ) : (
            item
          );
        })}
      </List>
      <Box sx={{ px: 2, pt: 1.5, pb: 0.5, display: "flex", alignItems: "center", opacity: activeId ? 1 : 0.5 }}>
        <Typography sx={{ ...labelStyle, flex: 1, color: "text.secondary" }}>{t("Buckets ({count})", { count: activeId ? buckets.length : 0 })}</Typography>
        {activeId && buckets.length === 0 && !isLoading && (
          <Button size="small" onClick={() => void fetchBuckets(true)}>
            {t("Explore")}
          </Button>
        )}
      </Box>
      <Box sx={{ flex: 1, overflowY: "auto", px: 1, pointerEvents: activeId ? "auto" : "none", opacity: activeId ? 1 : 0.5 }}>
        {!activeId ? (
          <Typography variant="caption" sx={{ px: 1, color: "text.secondary" }}>{t("Select a profile to view buckets")}</Typography>
        ) : isLoading ? (
          [0, 1, 2].map((i) => <Skeleton key={i} height={28} sx={{ mx: 1 }} />)
        ) : buckets.length === 0 ? (
          <Typography variant="caption" sx={{ px: 1, color: "text.secondary" }}>{t("No buckets found")}</Typography>
        ) : (
          <List dense disablePadding>
            {buckets.map((b) => {
              const region = b.region || "us-east-1";
              const fav = favorites.some((f) => f.key === "" && f.bucket === b.name && f.profileId === activeId);
              return (
                <ListItemButton key={b.name} selected={shownBucket === b.name} onClick={() => go(b.name, bucketRoute(b.name, region), "bucket")} sx={{ pr: 0.5 }}>
                  <ListItemIcon sx={{ minWidth: 28 }}>
                    <Inventory2Outlined sx={{ fontSize: 16 }} />
                  </ListItemIcon>
                  <ListItemText primary={b.name} primaryTypographyProps={{ noWrap: true, fontSize: 12 }} />
                  <Tooltip title={t(fav ? "Remove from Favorites" : "Add bucket root to Favorites")}>
                    <IconButton
                      size="small"
                      aria-label={t(fav ? "Remove {name} from Favorites" : "Add {name} to Favorites", { name: b.name })}
                      onClick={(e) => {
                        e.stopPropagation();
                        const h = useHistoryStore.getState();
                        if (fav) h.removeFavorite("", b.name, activeId);
                        else h.addFavorite({ key: "", name: b.name, bucket: b.name, region, profileId: activeId, isFolder: true });
                      }}
                    >
                      {fav ? <Star sx={{ fontSize: 14 }} /> : <StarBorder sx={{ fontSize: 14 }} />}
                    </IconButton>
                  </Tooltip>
                </ListItemButton>
              );
            })}
          </List>
        )}
      </Box>
      <List dense sx={{ px: 1, borderTop: 1, borderColor: "divider" }}>
        <ListItemButton selected={location.pathname === "/settings"} onClick={() => go("Settings", "/settings", "settings")}>
          <ListItemIcon sx={{ minWidth: 30 }}><SettingsOutlined sx={{ fontSize: 18 }} /></ListItemIcon>
          <ListItemText primary={t("Settings")} primaryTypographyProps={{ fontSize: 12, fontWeight: 600 }} />
        </ListItemButton>
        <ListItemButton selected={location.pathname === "/guide"} onClick={() => (openGuide(navigate), narrow && setSidebarOpen(false))}>
          <ListItemIcon sx={{ minWidth: 30 }}><MenuBookOutlined sx={{ fontSize: 18 }} /></ListItemIcon>
          <ListItemText primary={t("Guide")} primaryTypographyProps={{ fontSize: 12, fontWeight: 600 }} />
        </ListItemButton>
        <ListItemButton onClick={onAbout}>
          <ListItemIcon sx={{ minWidth: 30 }}><InfoOutlined sx={{ fontSize: 18 }} /></ListItemIcon>
          <ListItemText primary={t("About")} primaryTypographyProps={{ fontSize: 12, fontWeight: 600 }} />
        </ListItemButton>
      </List>
    </Box>
  );
  // The overlay of a narrow window starts closed, whatever the saved state (the wide layout's)
  // says: opened and closed again before its drawer was first drawn, it stayed over the whole
  // page, invisible, taking every click. Closed, it is hidden itself and leaves the page alone.
  return narrow ? (
    <Drawer key="temporary" variant="temporary" open={open && narrowSettled} onClose={() => setSidebarOpen(false)} ModalProps={{ keepMounted: true }}>
      {content}
    </Drawer>
  ) : (
    <Drawer key="persistent" variant="persistent" open={open} sx={{ width: open ? DRAWER : 0, flexShrink: 0, "& .MuiDrawer-paper": { width: DRAWER, borderRight: 1, borderColor: "divider", bgcolor: "background.default" } }}>
      {content}
    </Drawer>
  );
}

function versionText(t: (k: string) => string, outside: string): string {
  if (!isDesktopApp()) return outside;
  const v = shellInfo()?.version;
  return v ? v : t("Unknown");
}

function StatusBar() {
  const t = useT();
  const location = useLocation();
  const wide = useMediaQuery("(min-width:1200px)");
  const profile = useProfileStore(activeProfileOf);
  const discovered = useAppStore((s) => s.discoveredRegions);
  const { buckets, isLoading, isCached, cacheAge } = useBuckets();
  const jobs = useTransferStore((s) => s.jobs);
  const active = jobs.filter((j) => isActive(j.status));
  const shown = location.pathname === "/bucket" ? new URLSearchParams(location.search).get("name") : null;
  const found = shown ? discovered[shown] : undefined;
  const region = found ?? profile?.region ?? "N/A";
  const highlighted = found !== undefined && found !== profile?.region;
  const speeds = (["Upload", "Download"] as const)
    .filter((d) => active.some((j) => j.transfer_type === d))
    .map((d) => t(d === "Upload" ? "Upload: {speed}" : "Download: {speed}", { speed: formatTransferSpeed(totalTransferSpeed(active, d)) }));
  const version = isDesktopApp() ? (shellInfo()?.version ?? "dev") : "web";
  const item = { display: "flex", alignItems: "center", gap: 0.5, whiteSpace: "nowrap" } as const;
  return (
    <Box component="footer" sx={{ position: "fixed", bottom: 0, left: 0, right: 0, height: STATUS_BAR, zIndex: 1300, display: "flex", alignItems: "center", gap: 2, px: 1.5, fontSize: 11, color: "text.secondary", bgcolor: "background.paper", borderTop: 1, borderColor: "divider", overflow: "hidden" }}>
      <Box sx={{ ...item, fontWeight: 700, color: "text.primary", minWidth: 0 }}>
        <Typography noWrap sx={{ fontSize: 11, fontWeight: 700 }} data-testid="status-profile">{profile?.name ?? t("No Profile")}</Typography>
      </Box>
      <Tooltip title={highlighted && shown ? t("Auto-discovered for {bucket}", { bucket: shown }) : t("Region")}>
        <Box sx={{ ...item, color: highlighted ? "info.main" : undefined }}>{region === "N/A" ? t("N/A") : region}</Box>
      </Tooltip>
      {profile && (
        <>
          <Tooltip title={t("S3 API calls incur charges. Cache auto-refreshes after uploads/deletes within the app.")}>
            <Box sx={item}>{t("API costs apply")}</Box>
          </Tooltip>
          <Tooltip title={t("Bucket list is cached to reduce API calls. Click refresh to update.")}>
            <Box sx={item}>{isLoading ? t("Loading...") : isCached && cacheAge !== null && cacheAge > 1000 ? t("Cached {age}", { age: cacheAgeText(t, cacheAge) }) : t("● Live")}</Box>
          </Tooltip>
        </>
      )}
      <Tooltip title={buckets.length === 1 ? t("1 Bucket Found") : t("{count} Buckets Found", { count: buckets.length })}>
        <Box sx={item}><Inventory2Outlined sx={{ fontSize: 12 }} /> {buckets.length}</Box>
      </Tooltip>
      <Tooltip title={active.length === 1 ? t("1 Active Transfer") : t("{count} Active Transfers", { count: active.length })}>
        <Box sx={item}><SyncOutlined sx={{ fontSize: 12 }} /> {active.length}</Box>
      </Tooltip>
      {active.length > 0 && wide && <Box sx={item}>{speeds.join(" · ")}</Box>}
      <Box sx={{ flex: 1 }} />
      <Box sx={item}>Quelt Secure Data v{version}</Box>
    </Box>
  );
}

function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  return (
    <BaseDialog open={open} onClose={onClose} title={t("About {app}", { app: "Quelt Secure Data" })} maxWidth="xs">
      <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 1.5, textAlign: "center", py: 1 }}>
        <BrandMark height={20} />
        <Box sx={{ display: "flex", gap: 1 }}>
          <Chip size="small" label={`v${versionText(t, "Web")}`} />
          <Chip size="small" label={t("Internal Preview")} />
        </Box>
        <Typography variant="body1">{t("Quelt Cloud desktop client for Quelt Object Storage and other S3-compatible services.")}</Typography>
        <Typography variant="caption" sx={{ color: "text.secondary" }}>quelt.vn</Typography>
      </Box>
    </BaseDialog>
  );
}

export function WelcomeScreen() {
  const t = useT();
  const navigate = useNavigate();
  const show = useProfileDialogStore((s) => s.show);
  const tiles = [
    ["Keychain secrets", "Access keys stay in your OS keychain on this laptop."],
    ["Large transfers", "Multipart upload and download with progress and cancel."],
    ["Folder sync", "Preview and push a local folder to a bucket prefix."],
  ];
  return (
    <Box sx={{ maxWidth: 720, mx: "auto", py: 6, px: 2, display: "flex", flexDirection: "column", alignItems: "center", gap: 2.5, textAlign: "center" }}>
      <Box sx={heroEntrance(0)}><BrandMark height={30} /></Box>
      <Typography variant="h1" sx={heroEntrance(1)}>{t("Connect to Quelt Object Storage")}</Typography>
      <Typography variant="body1" sx={{ ...heroEntrance(2), color: "text.secondary", maxWidth: 520 }}>
        {t("Add a profile with the access key and secret key issued by Quelt Cloud. Other S3-compatible services work too.")}
      </Typography>
      <Box sx={{ ...heroEntrance(3), display: "flex", gap: 1, flexWrap: "wrap", justifyContent: "center" }}>
        <Button variant="contained" onClick={show}>{t("Connect Account")}</Button>
        <Button variant="outlined" onClick={() => openGuide(navigate, "connect")}>{t("Read the user guide")}</Button>
      </Box>
      <Box sx={{ ...heroEntrance(4), display: "grid", gridTemplateColumns: { xs: "1fr", sm: "repeat(3, 1fr)" }, gap: 1.5, width: "100%", mt: 2 }}>
        {tiles.map(([title, text]) => (
          <Box key={title} sx={{ p: 2, borderRadius: 4, border: 1, borderColor: "divider", bgcolor: "background.paper", textAlign: "left" }}>
            <Typography variant="h6" sx={{ mb: 0.5 }}>{t(title!)}</Typography>
            <Typography variant="caption" sx={{ color: "text.secondary" }}>{t(text!)}</Typography>
          </Box>
        ))}
      </Box>
    </Box>
  );
}

/** Loads profiles at start: the saved active one unless locked, else the first unlocked one. */
async function hydrateProfiles(): Promise<void> {
  try {
    const [profiles, active, locked] = await Promise.all([
      profileApi.listProfiles<Profile[]>(),
      profileApi.getActiveProfile<Profile | null>(),
      profileApi.listLockedProfiles().catch(() => [] as string[]),
    ]);
    const store = useProfileStore.getState();
    store.setProfiles(profiles);
    store.setLockedProfileIds(locked);
    const usable = (id: string) => profiles.some((p) => p.id === id) && !locked.includes(id);
    if (active && usable(active.id)) store.setActiveProfileId(active.id);
    else {
      const first = profiles.find((p) => !locked.includes(p.id));
      if (first) {
        store.setActiveProfileId(first.id);
        await profileApi.setActiveProfile(first.id).catch((e) => console.error("Failed to persist fallback active profile:", e));
      } else store.setActiveProfileId(null);
    }
  } catch (e) {
    console.error("Failed to hydrate profiles on init", e);
  }
}

export function RootLayout({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const location = useLocation();
  const narrow = useMediaQuery(NARROW);
  const theme = useTheme();
  const k = tokensOf(theme);
  const language = useLanguageStore((s) => s.language);
  const settings = useSettingsStore();
  const sidebarOpen = useAppStore((s) => s.sidebarOpen);
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const dialogOpen = useProfileDialogStore((s) => s.open);
  const [loaded, setLoaded] = useState(!isDesktopApp());
  const [about, setAbout] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "F1" && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        openGuide(navigate);
      }
    };
    window.addEventListener("keydown", onKey);
    if (!isDesktopApp()) return () => window.removeEventListener("keydown", onKey);
    let cancelled = false;
    let off: (() => void) | null = null;
    listen("open-guide", () => !cancelled && openGuide(navigate)).then(
      (f) => (cancelled ? f() : (off = f)),
      (e) => console.error("Could not listen for the Help menu:", e),
    );
    return () => {
      cancelled = true;
      off?.();
      window.removeEventListener("keydown", onKey);
    };
  }, [navigate]);

  useEffect(() => {
    if (!isDesktopApp()) return;
    profileApi.getSystemLanguage().then(
      (l) => isLanguage(l) && useLanguageStore.getState().setSystemLanguage(l),
      (e) => console.warn("Could not read the system language:", e),
    );
  }, []);

  useEffect(() => {
    document.documentElement.lang = language;
    if (isDesktopApp()) profileApi.setUiLanguage(language).catch((e) => console.warn("Could not set the tray language:", e));
  }, [language]);

  useEffect(() => {
    if (narrow) useAppStore.getState().setSidebarOpen(false);
  }, [narrow]);

  useEffect(() => startTransferWiring(), []);

  useEffect(() => {
    if (isDesktopApp()) transferApi.setConcurrency(settings.maxConcurrentTransfers).catch((e) => console.error("Failed to sync transfer concurrency:", e));
  }, [settings.maxConcurrentTransfers]);
  useEffect(() => {
    if (isDesktopApp()) transferApi.setBandwidth(1024 * settings.transferBandwidthKiB).catch((e) => console.error("Could not apply transfer bandwidth limit:", e));
  }, [settings.transferBandwidthKiB]);
  useEffect(() => {
    if (isDesktopApp()) transferApi.setPartConcurrency(settings.partsPerUpload).catch((e) => console.error("Could not apply parts per upload:", e));
  }, [settings.partsPerUpload]);

  useEffect(() => {
    if (!isDesktopApp()) return;
    void hydrateProfiles().finally(() => setLoaded(true));
  }, []);

  const needsWelcome = !hasProfiles && !PROFILE_FREE_ROUTES.includes(location.pathname);
  return (
    <Box sx={{ display: "flex", height: "100vh", overflow: "hidden", bgcolor: k.background }}>
      <TopBar narrow={narrow} />
      <TabBar />
      <Sidebar narrow={narrow} onAbout={() => setAbout(true)} />
      {/* The page scrolls in `main`, which ends above the status bar and the docked transfers
          panel, so the panel never lies over a control. A page that fills the window takes
          flex: 1 in it. */}
      <Box sx={{ flex: 1, minWidth: 0, height: "100vh", boxSizing: "border-box", display: "flex", flexDirection: "column", pt: `${TOP_BAR + TAB_STRIP}px`, pb: `${STATUS_BAR}px`, ml: !narrow && !sidebarOpen ? 0 : undefined }}>
        <Box component="main" sx={{ flex: 1, minHeight: 0, overflow: "auto", display: "flex", flexDirection: "column" }}>
          <UpdateBanner />
          {!loaded ? (
            <Box sx={{ display: "flex", justifyContent: "center", pt: 10 }}>
              <CircularProgress size={28} />
            </Box>
          ) : needsWelcome ? (
            <WelcomeScreen />
          ) : (
            children
          )}
        </Box>
        <TransfersPanel />
      </Box>
      <StatusBar />
      <ProfileDialog open={dialogOpen} onClose={() => useProfileDialogStore.getState().hide()} />
      <AboutDialog open={about} onClose={() => setAbout(false)} />
      <QuickUploadDialog />
      <ToastHost />
    </Box>
  );
}
