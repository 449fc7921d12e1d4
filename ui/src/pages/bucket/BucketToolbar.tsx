// The bucket page's bar above the table: back, the folder path, the bucket root's favorite, the
// search box, and the actions of the selection or, with nothing selected, of the folder.
import { useState } from "react";
import type { NavigateFunction } from "react-router-dom";
import Box from "@mui/material/Box";
import Breadcrumbs from "@mui/material/Breadcrumbs";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import Chip from "@mui/material/Chip";
import FormControlLabel from "@mui/material/FormControlLabel";
import IconButton from "@mui/material/IconButton";
import InputAdornment from "@mui/material/InputAdornment";
import Link from "@mui/material/Link";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import ArrowBackIcon from "@mui/icons-material/ArrowBack";
import StarIcon from "@mui/icons-material/Star";
import StarBorderIcon from "@mui/icons-material/StarBorder";
import SearchIcon from "@mui/icons-material/Search";
import ClearIcon from "@mui/icons-material/Clear";
import DownloadIcon from "@mui/icons-material/Download";
import LinkIcon from "@mui/icons-material/Link";
import DeleteIcon from "@mui/icons-material/DeleteOutline";
import NewFolderIcon from "@mui/icons-material/CreateNewFolderOutlined";
import UploadIcon from "@mui/icons-material/Upload";
import HistoryIcon from "@mui/icons-material/History";
import RefreshIcon from "@mui/icons-material/Refresh";
import { t as tNow, useT } from "../../lib/i18n";
import { toast, useHistoryStore } from "../../lib/stores";
import type { FolderView } from "./dialogContracts";
import type { ObjectListing } from "./listing";
import type { FolderSearch } from "./useFolderSearch";
import * as actions from "./actions";

/** The folder path from the bucket's root; every level but the last opens its folder. */
function FolderCrumbs({ bucket, prefix, openFolder }: { bucket: string; prefix: string; openFolder: (key: string) => void }) {
  const t = useT();
  const segments = prefix.split("/").filter(Boolean);
  return (
    <Breadcrumbs maxItems={4} itemsBeforeCollapse={1} itemsAfterCollapse={2} aria-label={t("Folder path")} sx={{ minWidth: 0, flexShrink: 1 }}>
      {[
        <Link key="root" component="button" underline="hover" onClick={() => openFolder("")} sx={{ fontWeight: segments.length === 0 ? 800 : 600, fontSize: 14 }}>{bucket}</Link>,
        ...segments.map((s, i) => {
          const key = `${segments.slice(0, i + 1).join("/")}/`;
          return i === segments.length - 1 ? (
            <Typography key={key} sx={{ fontSize: 14, fontWeight: 700 }}>{s}</Typography>
          ) : (
            <Link key={key} component="button" underline="hover" onClick={() => openFolder(key)} sx={{ fontSize: 14 }}>{s}</Link>
          );
        }),
      ]}
    </Breadcrumbs>
  );
}

/** The bucket root's star: adds it to the favorites or takes it off again. */
function RootFavoriteButton({ bucket, region, profileId }: { bucket: string; region: string; profileId: string | null }) {
  const t = useT();
  const favoriteRoot = useHistoryStore((s) => s.favorites.some((f) => f.key === "" && f.bucket === bucket && f.profileId === (profileId ?? "")));
  const toggleRootFavorite = () => {
    const h = useHistoryStore.getState();
    if (favoriteRoot) {
      h.removeFavorite("", bucket, profileId ?? "");
      toast.success(tNow("Removed bucket from Favorites"));
    } else {
      h.addFavorite({ key: "", name: bucket, bucket, region, profileId: profileId ?? "", isFolder: true });
      toast.success(tNow("Added bucket root to Favorites"));
    }
  };
  const label = favoriteRoot ? t("Remove bucket root from Favorites") : t("Add bucket root to Favorites");
  return (
    <Tooltip title={label}>
      <span>
        <IconButton size="small" disabled={!profileId} aria-label={label} onClick={toggleRootFavorite}>
          {favoriteRoot ? <StarIcon fontSize="small" color="warning" /> : <StarBorderIcon fontSize="small" />}
        </IconButton>
      </span>
    </Tooltip>
  );
}

/** The search box (Enter runs a deep search) and the deep-search switch. */
function SearchBox({ search }: { search: FolderSearch }) {
  const t = useT();
  return (
    <>
      <TextField
        size="small"
        placeholder={t("Search current folder...")}
        value={search.search}
        onChange={(e) => search.onSearchChange(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && void search.runSearch(search.search)}
        sx={{ width: 260 }}
        slotProps={{
          htmlInput: { "aria-label": t("Search current folder...") },
          input: {
            startAdornment: <InputAdornment position="start"><SearchIcon fontSize="small" /></InputAdornment>,
            endAdornment: search.search ? (
              <InputAdornment position="end">
                <IconButton size="small" aria-label={t("Clear search")} onClick={search.clear}><ClearIcon fontSize="small" /></IconButton>
              </InputAdornment>
            ) : null,
          },
        }}
      />
      <Tooltip title={t("Deep Search")}>
        <FormControlLabel
          sx={{ mr: 0 }}
          control={
            <Checkbox
              size="small"
              checked={search.deep}
              onChange={(e) => search.onDeepChange(e.target.checked)}
              slotProps={{ input: { "aria-label": t("Deep search") } }}
            />
          }
          label={<Typography sx={{ fontSize: 13 }}>{t("Deep Search")}</Typography>}
        />
      </Tooltip>
    </>
  );
}

interface SelectionActionsProps {
  view: FolderView;
  selection: Set<string>;
  listing: ObjectListing | null;
  locale: string;
  profileId: string | null;
  busy: { transfer: boolean; deleting: boolean };
  setTransferBusy: (busy: boolean) => void;
  navigate: NavigateFunction;
  clearSelection: () => void;
  openPublicUrls: (keys: string[]) => void;
  openDelete: (keys: string[]) => void;
}

/** What the selection can do: download, copy public URLs (files only), delete. */
function SelectionActions({ view, selection, listing, locale, profileId, busy, setTransferBusy, navigate, clearSelection, openPublicUrls, openDelete }: SelectionActionsProps) {
  const t = useT();
  const selectedFiles = [...selection].filter((k) => !k.endsWith("/"));
  return (
    <>
      <Chip size="small" color="primary" label={t("{count} selected", { count: selection.size.toLocaleString(locale) })} onDelete={clearSelection} />
      <Tooltip title={t("Download")}>
        <span>
          <IconButton size="small" aria-label={t("Download")} disabled={busy.transfer} onClick={async () => {
            setTransferBusy(true);
            if (await actions.downloadSelection(view, [...selection], listing, navigate)) clearSelection();
            setTransferBusy(false);
          }}><DownloadIcon fontSize="small" /></IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t("Copy public URLs")}>
        <span>
          <IconButton size="small" aria-label={t("Copy public URLs")} disabled={!profileId || selectedFiles.length !== selection.size} onClick={() => openPublicUrls([...selectedFiles].sort())}>
            <LinkIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t("Delete")}>
        <span>
          <IconButton size="small" aria-label={t("Delete")} disabled={busy.deleting} onClick={() => openDelete([...selection])}><DeleteIcon fontSize="small" /></IconButton>
        </span>
      </Tooltip>
    </>
  );
}

interface FolderActionsProps {
  view: FolderView;
  profileId: string | null;
  transferBusy: boolean;
  navigate: NavigateFunction;
  onNewFolder: () => void;
  onUrlImport: () => void;
  onFolderSync: () => void;
}

/** With nothing selected: a new folder, and the upload menu (files, a folder, URLs, a synced folder). */
function FolderActions({ view, profileId, transferBusy, navigate, onNewFolder, onUrlImport, onFolderSync }: FolderActionsProps) {
  const t = useT();
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  return (
    <>
      <Button size="small" variant="outlined" startIcon={<NewFolderIcon />} onClick={onNewFolder}>{t("New Folder")}</Button>
      <Button size="small" variant="contained" startIcon={<UploadIcon />} disabled={transferBusy} onClick={(e) => setUploadMenu(e.currentTarget)}>{t("Upload")}</Button>
      <Menu open={uploadMenu !== null} anchorEl={uploadMenu} onClose={() => setUploadMenu(null)}>
        <MenuItem dense onClick={() => (setUploadMenu(null), void actions.uploadFiles(view, navigate))}>{t("Files")}</MenuItem>
        <MenuItem dense onClick={() => (setUploadMenu(null), void actions.uploadFolders(view, navigate))}>{t("Folder")}</MenuItem>
        <MenuItem dense disabled={!profileId} onClick={() => (setUploadMenu(null), onUrlImport())}>{t("Import from URLs")}</MenuItem>
        <MenuItem dense disabled={!profileId} onClick={() => (setUploadMenu(null), onFolderSync())}>{t("Sync local folder...")}</MenuItem>
      </Menu>
    </>
  );
}

export interface BucketToolbarProps extends Omit<SelectionActionsProps, "clearSelection"> {
  bucket: string;
  region: string;
  prefix: string;
  search: FolderSearch;
  refreshing: boolean;
  goBack: () => void;
  openFolder: (key: string) => void;
  setSelection: (selection: Set<string>) => void;
  onNewFolder: () => void;
  onUrlImport: () => void;
  onFolderSync: () => void;
  onVersions: () => void;
  onRefresh: () => void;
}

export function BucketToolbar(props: BucketToolbarProps) {
  const t = useT();
  const { bucket, region, prefix, search, selection, profileId, refreshing } = props;
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 1, flexWrap: "wrap" }}>
      <Tooltip title={t("Back")}>
        <IconButton size="small" aria-label={t("Back")} onClick={props.goBack}><ArrowBackIcon fontSize="small" /></IconButton>
      </Tooltip>
      <FolderCrumbs bucket={bucket} prefix={prefix} openFolder={props.openFolder} />
      <RootFavoriteButton bucket={bucket} region={region} profileId={profileId} />
      <Box sx={{ flex: 1 }} />
      <SearchBox search={search} />
      {selection.size > 0 ? (
        <SelectionActions {...props} clearSelection={() => props.setSelection(new Set())} />
      ) : (
        <FolderActions view={props.view} profileId={profileId} transferBusy={props.busy.transfer} navigate={props.navigate} onNewFolder={props.onNewFolder} onUrlImport={props.onUrlImport} onFolderSync={props.onFolderSync} />
      )}
      <Tooltip title={t("Version history, including deleted objects")}>
        <span>
          <IconButton size="small" aria-label={t("Version history")} disabled={!profileId} onClick={props.onVersions}><HistoryIcon fontSize="small" /></IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t("Refresh")}>
        <span>
          <IconButton size="small" aria-label={t("Refresh")} disabled={refreshing} onClick={props.onRefresh}>
            <RefreshIcon fontSize="small" sx={refreshing ? { animation: "quelt-spin 1s linear infinite", "@keyframes quelt-spin": { to: { transform: "rotate(360deg)" } } } : undefined} />
          </IconButton>
        </span>
      </Tooltip>
    </Box>
  );
}
