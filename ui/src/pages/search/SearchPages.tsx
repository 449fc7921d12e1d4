// Search across every bucket of the active profile, the recently opened places and the
// favourites. Long lists are virtual, so thousands of matches scroll smoothly.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { useVirtualizer } from "@tanstack/react-virtual";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import LinearProgress from "@mui/material/LinearProgress";
import List from "@mui/material/List";
import ListItem from "@mui/material/ListItem";
import ListItemButton from "@mui/material/ListItemButton";
import ListItemIcon from "@mui/material/ListItemIcon";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import { alpha, useTheme } from "@mui/material/styles";
import FolderOpenOutlined from "@mui/icons-material/FolderOpenOutlined";
import FolderOutlined from "@mui/icons-material/FolderOutlined";
import InsertDriveFileOutlined from "@mui/icons-material/InsertDriveFileOutlined";
import Inventory2Outlined from "@mui/icons-material/Inventory2Outlined";
import Star from "@mui/icons-material/Star";
import { errorText, objectApi } from "../../lib/api";
import { useBuckets } from "../../lib/buckets";
import { localeTag, useLanguage, useT } from "../../lib/i18n";
import { useAppStore, useHistoryStore, useProfileStore, type HistoryItem } from "../../lib/stores";
import { folderOf } from "../../lib/transfers";
import { useOpenBucketLocation } from "../transfers/destination";
import { formatSize } from "../transfers/transferRows";
import { entryRoute, entryTarget, highlightParts, recentAge, searchAcross, type BucketSearchState } from "./searchRules";

interface ObjectEntry {
  key: string;
  size: number;
  last_modified?: string | null;
}
interface Match {
  bucket: string;
  region: string;
  object: ObjectEntry;
}

function Highlight({ text, query }: { text: string; query: string }) {
  const theme = useTheme();
  const parts = highlightParts(text, query);
  if (!parts) return <>{text}</>;
  return (
    <>
      {parts.before}
      <Box component="mark" sx={{ bgcolor: alpha(theme.palette.warning.main, 0.28), color: "inherit", borderRadius: 0.5 }}>{parts.match}</Box>
      {parts.after}
    </>
  );
}

function PageHead({ title, subtitle, action }: { title: string; subtitle: string; action?: ReactNode }) {
  return (
    <Box sx={{ display: "flex", alignItems: "flex-start", gap: 2, mb: 2 }}>
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography variant="h1" sx={{ overflowWrap: "anywhere" }}>{title}</Typography>
        <Typography variant="body2" sx={{ color: "text.secondary" }}>{subtitle}</Typography>
      </Box>
      {action}
    </Box>
  );
}

const COLS = ["30%", "16%", "26%", "10%", "12%", "6%"];

export function SearchPage() {
  const t = useT();
  const language = useLanguage();
  const [params] = useSearchParams();
  const query = (params.get("q") ?? "").trim();
  const activeId = useProfileStore((s) => s.activeProfileId);
  const { buckets, isLoading, error } = useBuckets({ enabled: Boolean(activeId) });
  const [results, setResults] = useState<Match[]>([]);
  const [states, setStates] = useState<Record<string, BucketSearchState>>({});
  const open = useOpenBucketLocation();
  const listKey = buckets.map((b) => `${b.name}@${b.region ?? ""}`).join(",");
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setResults([]);
    setStates({});
    if (query === "" || buckets.length === 0) return;
    const list = buckets.map((b) => ({ name: b.name, region: b.region ?? "" }));
    return searchAcross<ObjectEntry>(
      list,
      (b) => objectApi.searchObjects(b.name, b.region, query) as Promise<{ objects: ObjectEntry[]; is_truncated: boolean }>,
      (name, state) => setStates((s) => ({ ...s, [name]: state })),
      (b, objects) => setResults((r) => [...r, ...objects.map((object) => ({ bucket: b.name, region: b.region, object }))]),
      errorText,
    );
    // The list is compared by its names and regions.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, listKey]);

  const collator = useMemo(() => new Intl.Collator(localeTag(language)), [language]);
  const sorted = useMemo(() => [...results].sort((a, b) => collator.compare(a.bucket, b.bucket) || collator.compare(a.object.key, b.object.key)), [results, collator]);
  const total = buckets.length;
  const entries = Object.entries(states);
  const done = entries.filter(([, s]) => s.state === "done").length;
  const searching = query !== "" && (isLoading || done < total);
  const truncated = entries.filter(([, s]) => s.state === "done" && s.truncated).map(([n]) => n);
  const failed = entries.flatMap(([n, s]) => (s.state === "done" && s.error ? [[n, s.error] as const] : []));
  const numbers = new Intl.NumberFormat(localeTag(language));
  const dates = new Intl.DateTimeFormat(localeTag(language), { dateStyle: "medium" });

  const virtual = useVirtualizer({ count: sorted.length, getScrollElement: () => scroller.current, estimateSize: () => 44, overscan: 10 });
  const openMatch = (m: Match) => open({ bucket: m.bucket, region: m.region, prefix: folderOf(m.object.key), select: m.object.key });

  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, display: "flex", flexDirection: "column", flex: 1, minHeight: 360 }}>
      <PageHead title={query ? t('Search: "{query}"', { query }) : t("Search")} subtitle={t("Matches file names and folder paths in every bucket of this profile.")} />
      {query === "" ? (
        <Typography sx={{ color: "text.secondary" }}>{t("Type a file name in the search box at the top.")}</Typography>
      ) : (
        <>
          <Box sx={{ mb: 1.5 }} data-testid="search-status">
            {isLoading && total === 0 ? (
              <Typography variant="body2">{t("Loading buckets…")}</Typography>
            ) : searching ? (
              <>
                <Typography variant="body2">{t("Searching {done} of {total} buckets · {count} found", { done, total, count: numbers.format(results.length) })}</Typography>
                <LinearProgress variant={total > 0 ? "determinate" : "indeterminate"} value={total > 0 ? (done / total) * 100 : 0} sx={{ mt: 0.5 }} />
              </>
            ) : (
              <Typography variant="body2">
                {results.length === 1
                  ? t("{count} file found in {total} buckets", { count: numbers.format(results.length), total })
                  : t("{count} files found in {total} buckets", { count: numbers.format(results.length), total })}
              </Typography>
            )}
          </Box>
          {error && <Alert severity="error" sx={{ mb: 1, overflowWrap: "anywhere" }}>{error}</Alert>}
          {!searching && truncated.length > 0 && (
            <Alert severity="info" sx={{ mb: 1 }}>
              {t("Only part of {buckets} was searched, because they hold more objects than one search reads. Open the bucket and search inside a folder to narrow it down.", { buckets: truncated.join(", ") })}
            </Alert>
          )}
          {failed.map(([bucket, message]) => (
            <Alert key={bucket} severity="warning" sx={{ mb: 1, overflowWrap: "anywhere" }}>{t("Could not search {bucket}: {error}", { bucket, error: message })}</Alert>
          ))}
          {searching || sorted.length > 0 ? (
            <Box role="table" aria-label={t("Search results")} sx={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column", border: 1, borderColor: "divider", borderRadius: 3, overflow: "hidden", bgcolor: "background.paper" }}>
              <Box role="row" sx={{ display: "flex", bgcolor: "action.hover", borderBottom: 1, borderColor: "divider", flexShrink: 0 }}>
                {[t("Name"), t("Bucket"), t("Folder"), t("Size"), t("Modified"), ""].map((h, i) => (
                  <Typography key={i} role="columnheader" sx={{ width: COLS[i], px: 1, py: 1, fontSize: 12, fontWeight: 700 }}>{h}</Typography>
                ))}
              </Box>
              <Box ref={scroller} role="rowgroup" sx={{ flex: 1, overflowY: "auto" }}>
                <Box sx={{ height: virtual.getTotalSize(), position: "relative" }}>
                  {virtual.getVirtualItems().map((v) => {
                    const m = sorted[v.index]!;
                    const name = m.object.key.slice(folderOf(m.object.key).length) || m.object.key;
                    const folder = folderOf(m.object.key);
                    const modified = m.object.last_modified ? new Date(m.object.last_modified) : null;
                    return (
                      <Box key={`${m.bucket}/${m.object.key}`} role="row" data-testid="search-row" onDoubleClick={() => openMatch(m)}
                        sx={{ position: "absolute", top: 0, left: 0, width: "100%", height: v.size, transform: `translateY(${v.start}px)`, display: "flex", alignItems: "center", borderBottom: 1, borderColor: "divider", fontSize: 12 }}>
                        <Box role="cell" sx={{ width: COLS[0], px: 1, display: "flex", gap: 0.75, alignItems: "center", minWidth: 0 }}>
                          <InsertDriveFileOutlined sx={{ fontSize: 16, color: "text.secondary" }} />
                          <Tooltip title={m.object.key}><Typography noWrap sx={{ fontSize: 12, fontWeight: 600 }}><Highlight text={name} query={query} /></Typography></Tooltip>
                        </Box>
                        <Box role="cell" sx={{ width: COLS[1], px: 1, minWidth: 0 }}><Typography noWrap sx={{ fontSize: 12 }}>{m.bucket}</Typography></Box>
                        <Box role="cell" sx={{ width: COLS[2], px: 1, minWidth: 0 }}><Typography noWrap sx={{ fontSize: 12 }}><Highlight text={folder || "/"} query={query} /></Typography></Box>
                        <Box role="cell" sx={{ width: COLS[3], px: 1 }}>{formatSize(m.object.size)}</Box>
                        <Box role="cell" sx={{ width: COLS[4], px: 1 }}>{modified && !Number.isNaN(modified.getTime()) ? dates.format(modified) : "—"}</Box>
                        <Box role="cell" sx={{ width: COLS[5], px: 0.5 }}>
                          <Tooltip title={t("Open the folder")}>
                            <IconButton size="small" aria-label={t("Open the folder of {name}", { name })} onClick={() => openMatch(m)}><FolderOpenOutlined sx={{ fontSize: 18 }} /></IconButton>
                          </Tooltip>
                        </Box>
                      </Box>
                    );
                  })}
                </Box>
              </Box>
            </Box>
          ) : (
            <Typography sx={{ color: "text.secondary", mt: 2 }}>{t('No files match "{query}".', { query })}</Typography>
          )}
        </>
      )}
    </Box>
  );
}

function useOpenEntry(favourites: boolean) {
  const navigate = useNavigate();
  return (item: HistoryItem) => {
    const app = useAppStore.getState();
    const profiles = useProfileStore.getState();
    const profileRegion = profiles.profiles.find((p) => p.id === profiles.activeProfileId)?.region;
    const target = entryTarget(item, favourites);
    const path = entryRoute(item.bucket, item.region, target.prefix, app.discoveredRegions, profileRegion);
    app.addTab({ title: target.title, path, icon: target.icon });
    navigate(path);
  };
}

function EntryIcon({ item, favourites }: { item: HistoryItem; favourites: boolean }) {
  if (favourites && item.isFolder && item.key === "") return <Inventory2Outlined color="primary" />;
  return item.isFolder ? <FolderOutlined color="primary" /> : <InsertDriveFileOutlined sx={{ color: "text.secondary" }} />;
}

function EntryList({ items, favourites, right }: { items: HistoryItem[]; favourites: boolean; right: (item: HistoryItem) => ReactNode }) {
  const openEntry = useOpenEntry(favourites);
  return (
    <List sx={{ border: 1, borderColor: "divider", borderRadius: 3, bgcolor: "background.paper", py: 0 }}>
      {items.map((item) => (
        <ListItem key={`${item.bucket}/${item.key}/${item.region}`} disablePadding divider secondaryAction={right(item)} data-testid="history-row">
        <ListItemButton onClick={() => openEntry(item)} sx={{ pr: 8 }}>
          <ListItemIcon sx={{ minWidth: 36 }}><EntryIcon item={item} favourites={favourites} /></ListItemIcon>
          <Box sx={{ flex: 1, minWidth: 0 }}>
            <Typography noWrap sx={{ fontWeight: 600 }}>{item.name}</Typography>
            <Tooltip title={`${item.bucket}/${item.key}`}>
              <Typography noWrap variant="caption" sx={{ color: "text.secondary", display: "block" }}>{`${item.bucket} / ${item.key}`}</Typography>
            </Tooltip>
          </Box>
        </ListItemButton>
        </ListItem>
      ))}
    </List>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <Box sx={{ textAlign: "center", py: 8 }}>
      <Typography variant="h3" sx={{ mb: 1 }}>{title}</Typography>
      <Typography sx={{ color: "text.secondary" }}>{text}</Typography>
    </Box>
  );
}

export function RecentPage() {
  const t = useT();
  const language = useLanguage();
  const activeId = useProfileStore((s) => s.activeProfileId);
  const all = useHistoryStore((s) => s.recentItems);
  const items = all.filter((i) => i.profileId === activeId);
  const [now] = useState(() => Date.now());
  const dates = new Intl.DateTimeFormat(localeTag(language), { dateStyle: "medium" });
  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, width: "100%", maxWidth: 1000, mx: "auto" }}>
      <PageHead
        title={t("Recent")}
        subtitle={t("Recently accessed files and folders")}
        action={items.length > 0 && (
          <Button variant="outlined" color="error" onClick={() => useHistoryStore.getState().clearRecent(activeId ?? undefined)}>{t("Clear All")}</Button>
        )}
      />
      {items.length === 0 ? (
        <Empty title={t("No recent items")} text={t("Files and folders you access will appear here")} />
      ) : (
        <EntryList items={items} favourites={false} right={(item) => (
          <Typography variant="caption" sx={{ color: "text.secondary", whiteSpace: "nowrap" }}>{recentAge(t, item.timestamp, now, (ms) => dates.format(new Date(ms)))}</Typography>
        )} />
      )}
    </Box>
  );
}

export function FavoritesPage() {
  const t = useT();
  const activeId = useProfileStore((s) => s.activeProfileId);
  const all = useHistoryStore((s) => s.favorites);
  const items = all.filter((i) => i.profileId === activeId);
  return (
    <Box sx={{ p: { xs: 2, sm: 3 }, width: "100%", maxWidth: 1000, mx: "auto" }}>
      <PageHead
        title={t("Favorites")}
        subtitle={t("Your starred buckets, files and folders")}
        action={items.length > 0 && (
          <Button variant="outlined" color="error" onClick={() => useHistoryStore.getState().clearFavorites(activeId ?? undefined)}>{t("Clear All")}</Button>
        )}
      />
      {items.length === 0 ? (
        <Empty title={t("No favorites yet")} text={t("Star buckets, files and folders to add them here")} />
      ) : (
        <EntryList items={items} favourites right={(item) => (
          <Tooltip title={t("Remove from favorites")}>
            <IconButton
              edge="end"
              aria-label={t("Remove {name} from favorites", { name: item.name })}
              onClick={() => {
                useHistoryStore.getState().removeFavorite(item.key, item.bucket, activeId ?? undefined);
              }}
            >
              <Star sx={{ color: "warning.main" }} />
            </IconButton>
          </Tooltip>
        )} />
      )}
    </Box>
  );
}
