// The folder's rows as a virtualised table: only the rows in view (and 20 around them) are drawn.
import { memo, useEffect, useRef, type MouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import IconButton from "@mui/material/IconButton";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import FolderIcon from "@mui/icons-material/Folder";
import ImageIcon from "@mui/icons-material/ImageOutlined";
import MovieIcon from "@mui/icons-material/MovieOutlined";
import AudioIcon from "@mui/icons-material/AudiotrackOutlined";
import PdfIcon from "@mui/icons-material/PictureAsPdfOutlined";
import DataObjectIcon from "@mui/icons-material/DataObject";
import CodeIcon from "@mui/icons-material/Code";
import ArticleIcon from "@mui/icons-material/ArticleOutlined";
import ArchiveIcon from "@mui/icons-material/Inventory2Outlined";
import FileIcon from "@mui/icons-material/InsertDriveFileOutlined";
import OpenIcon from "@mui/icons-material/ChevronRight";
import VisibilityIcon from "@mui/icons-material/VisibilityOutlined";
import EditIcon from "@mui/icons-material/EditOutlined";
import MoreIcon from "@mui/icons-material/MoreVert";
import { useLanguage, useT } from "../../lib/i18n";
import { localeTag } from "../../lib/i18n";
import { type Row, type SortDirection, type SortField, extensionOf, formatSize } from "./listing";
import { previewKind } from "./preview/kinds";

export const ROW_HEIGHT = 40;
const COLUMNS = "56px 44px 32px minmax(160px, 1fr) 110px 190px 132px";

const CODE = new Set("js jsx ts tsx py rs sh bash go java c cpp h hpp cs rb php lua sql html css scss xml yml yaml toml ini".split(" "));
const ARCHIVE = new Set("zip tar gz tgz bz2 xz 7z rar".split(" "));
function RowIcon({ row }: { row: Row }) {
  const sx = { fontSize: 20, color: row.isFolder ? "primary.main" : "text.secondary" };
  if (row.isFolder) return <FolderIcon sx={sx} />;
  const ext = extensionOf(row.name);
  const kind = previewKind(row.name);
  if (kind === "image") return <ImageIcon sx={sx} />;
  if (kind === "video") return <MovieIcon sx={sx} />;
  if (kind === "audio") return <AudioIcon sx={sx} />;
  if (kind === "pdf") return <PdfIcon sx={sx} />;
  if (ext === "json") return <DataObjectIcon sx={sx} />;
  if (CODE.has(ext)) return <CodeIcon sx={sx} />;
  if (ARCHIVE.has(ext)) return <ArchiveIcon sx={sx} />;
  if (ext === "txt" || ext === "md" || ext === "log" || ext === "csv") return <ArticleIcon sx={sx} />;
  return <FileIcon sx={sx} />;
}

export interface RowHandlers {
  onToggle: (key: string) => void;
  onOpenFolder: (key: string) => void;
  onPreview: (row: Row, edit: boolean) => void;
  onProperties: (row: Row) => void;
  onMenu: (row: Row, anchor: { element?: HTMLElement; x?: number; y?: number }) => void;
}

interface ObjectRowProps extends RowHandlers {
  row: Row;
  index: number;
  selected: boolean;
  top: number;
}

const ObjectRow = memo(function ObjectRow({ row, index, selected, top, onToggle, onOpenFolder, onPreview, onProperties, onMenu }: ObjectRowProps) {
  const t = useT();
  const language = useLanguage();
  const kind = row.isFolder ? null : previewKind(row.name);
  const ext = row.isFolder ? "" : extensionOf(row.name);
  const onDoubleClick = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest("button, input, label, a")) return;
    if (row.isFolder) onOpenFolder(row.key);
    else if (kind !== "binary") onPreview(row, false);
    else onProperties(row);
  };
  return (
    <Box
      role="row"
      aria-selected={selected}
      data-key={row.key}
      onDoubleClick={onDoubleClick}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(row, { x: e.clientX, y: e.clientY });
      }}
      sx={{
        position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${top}px)`,
        display: "grid", gridTemplateColumns: COLUMNS, alignItems: "center", px: 1, userSelect: "none",
        borderBottom: 1, borderColor: "divider", bgcolor: selected ? "action.selected" : "transparent",
        "&:hover": { bgcolor: selected ? "action.selected" : "action.hover" },
      }}
    >
      <Typography role="cell" sx={{ fontSize: 12, color: "text.secondary", fontVariantNumeric: "tabular-nums" }}>
        {(index + 1).toLocaleString(localeTag(language))}
      </Typography>
      <Box role="cell">
        <Checkbox size="small" checked={selected} onChange={() => onToggle(row.key)} slotProps={{ input: { "aria-label": t("Select {name}", { name: row.key }) } }} />
      </Box>
      <Box role="cell" sx={{ display: "flex" }}>
        <RowIcon row={row} />
      </Box>
      <Box role="cell" sx={{ display: "flex", alignItems: "center", gap: 1, minWidth: 0 }}>
        {row.isFolder ? (
          <Typography
            component="button"
            onClick={() => onOpenFolder(row.key)}
            sx={{ all: "unset", cursor: "pointer", fontWeight: 700, fontSize: 13, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", "&:hover": { textDecoration: "underline" }, "&:focus-visible": { outline: 2, outlineStyle: "solid", outlineColor: "primary.main" } }}
          >
            {row.name}/
          </Typography>
        ) : (
          <Typography sx={{ fontSize: 13, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }} title={row.key}>
            {row.name}
          </Typography>
        )}
        {ext && (
          <Box component="span" sx={{ fontSize: 10, fontWeight: 700, px: 0.75, py: 0.125, borderRadius: 1, bgcolor: "action.hover", color: "text.secondary", flexShrink: 0 }}>
            {ext.toUpperCase()}
          </Box>
        )}
      </Box>
      <Typography role="cell" sx={{ fontSize: 12, color: "text.secondary", fontVariantNumeric: "tabular-nums" }}>
        {row.isFolder ? "—" : formatSize(row.size)}
      </Typography>
      <Typography role="cell" noWrap sx={{ fontSize: 12, color: "text.secondary" }}>
        {row.modified || "—"}
      </Typography>
      <Box role="cell" sx={{ display: "flex", justifyContent: "flex-end" }}>
        {row.isFolder ? (
          <Tooltip title={t("Open")}>
            <IconButton size="small" aria-label={t("Open")} onClick={() => onOpenFolder(row.key)}>
              <OpenIcon fontSize="small" />
            </IconButton>
          </Tooltip>
        ) : (
          <>
            {kind !== "binary" && (
              <Tooltip title={t("Preview")}>
                <IconButton size="small" aria-label={t("Preview")} onClick={() => onPreview(row, false)}>
                  <VisibilityIcon fontSize="small" />
                </IconButton>
              </Tooltip>
            )}
            {kind === "text" && (
              <Tooltip title={t("Edit")}>
                <IconButton size="small" aria-label={t("Edit")} onClick={() => onPreview(row, true)}>
                  <EditIcon fontSize="small" />
                </IconButton>
              </Tooltip>
            )}
          </>
        )}
        <IconButton size="small" aria-label={t("More actions")} onClick={(e) => onMenu(row, { element: e.currentTarget })}>
          <MoreIcon fontSize="small" />
        </IconButton>
      </Box>
    </Box>
  );
});

interface ObjectTableProps extends RowHandlers {
  rows: Row[];
  selection: Set<string>;
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  sort: { field: SortField; direction: SortDirection };
  focusKey: string | null;
  onSort: (field: SortField) => void;
  onSelectAll: (all: boolean) => void;
  onLoadMore: () => void;
}

export function ObjectTable(props: ObjectTableProps) {
  const { rows, selection, loading, loadingMore, hasMore, sort, focusKey, onSort, onSelectAll, onLoadMore } = props;
  const { onToggle, onOpenFolder, onPreview, onProperties, onMenu } = props;
  const handlers = { onToggle, onOpenFolder, onPreview, onProperties, onMenu };
  const t = useT();
  const language = useLanguage();
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 20,
  });
  const items = virtualizer.getVirtualItems();
  const last = items[items.length - 1];

  // The end of the loaded rows asks for the next page.
  useEffect(() => {
    if (last && last.index >= rows.length - 1 && hasMore && !loading && !loadingMore) onLoadMore();
  }, [last?.index, rows.length, hasMore, loading, loadingMore, onLoadMore]);

  // The focus key scrolls into the centre once per key.
  const scrolledFor = useRef<string | null>(null);
  useEffect(() => {
    if (!focusKey || loading || scrolledFor.current === focusKey) return;
    const i = rows.findIndex((r) => r.key === focusKey);
    if (i < 0) return;
    scrolledFor.current = focusKey;
    virtualizer.scrollToIndex(i, { align: "center" });
  }, [focusKey, loading, rows, virtualizer]);

  const selectedCount = rows.reduce((n, r) => n + (selection.has(r.key) ? 1 : 0), 0);
  const all = rows.length > 0 && selectedCount === rows.length;
  const some = selectedCount > 0 && !all;
  const folders = rows.filter((r) => r.isFolder).length;
  const files = rows.length - folders;
  const number = (n: number) => n.toLocaleString(localeTag(language));

  const header = (label: string, field?: SortField) => {
    const arrow = field && sort.field === field ? (sort.direction === "asc" ? " ↑" : " ↓") : "";
    return field ? (
      <Box
        role="columnheader"
        aria-sort={sort.field === field ? (sort.direction === "asc" ? "ascending" : "descending") : "none"}
        component="button"
        onClick={() => onSort(field)}
        sx={{ all: "unset", cursor: "pointer", fontSize: 12, fontWeight: 700, color: "text.secondary", "&:hover": { color: "text.primary" }, "&:focus-visible": { outline: 2, outlineStyle: "solid", outlineColor: "primary.main" } }}
      >
        {t(label)}
        {arrow}
      </Box>
    ) : (
      <Typography role="columnheader" sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary" }}>
        {label === "#" ? "#" : t(label)}
      </Typography>
    );
  };

  const footerCount = (text: string, n: number) => {
    const [before, after] = text.split("{count}");
    return (
      <Typography component="span" sx={{ fontSize: 12, color: "text.secondary" }}>
        {before}
        <b>{number(n)}</b>
        {after}
      </Typography>
    );
  };

  return (
    <Box role="table" aria-label={t("Objects")} aria-rowcount={rows.length} sx={{ display: "flex", flexDirection: "column", flex: 1, minHeight: 0, border: 1, borderColor: "divider", borderRadius: 2, overflow: "hidden", bgcolor: "background.paper" }}>
      <Box role="row" sx={{ display: "grid", gridTemplateColumns: COLUMNS, alignItems: "center", px: 1, height: 40, borderBottom: 1, borderColor: "divider", flexShrink: 0 }}>
        {header("#")}
        <Box role="columnheader">
          <Checkbox size="small" checked={all} indeterminate={some} onChange={() => onSelectAll(!all)} slotProps={{ input: { "aria-label": t("Select all objects") } }} />
        </Box>
        <span role="columnheader" />
        {header("Name", "name")}
        {header("Size", "size")}
        {header("Modified", "date")}
        <Typography role="columnheader" sx={{ fontSize: 12, fontWeight: 700, color: "text.secondary", textAlign: "right", pr: 1 }}>{t("Actions")}</Typography>
      </Box>
      <Box ref={scroller} data-testid="object-scroller" sx={{ flex: 1, minHeight: 0, overflow: "auto", position: "relative" }}>
        {loading && rows.length === 0 ? (
          <Typography sx={{ p: 3, textAlign: "center", color: "text.secondary", fontSize: 13 }}>{t("Loading...")}</Typography>
        ) : rows.length === 0 ? (
          <Typography sx={{ p: 3, textAlign: "center", color: "text.secondary", fontSize: 13 }}>
            {hasMore ? t("More results are available. Load the next page.") : t("Empty folder")}
          </Typography>
        ) : (
          <Box role="rowgroup" sx={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {items.map((item) => {
              const row = rows[item.index]!;
              return <ObjectRow key={row.key} row={row} index={item.index} top={item.start} selected={selection.has(row.key)} {...handlers} />;
            })}
          </Box>
        )}
      </Box>
      <Box sx={{ display: "flex", alignItems: "center", gap: 2, px: 2, py: 1, borderTop: 1, borderColor: "divider", flexShrink: 0, flexWrap: "wrap" }}>
        {footerCount(rows.length === 1 ? t("{count} item visible") : t("{count} items visible"), rows.length)}
        {footerCount(folders === 1 ? t("{count} folder") : t("{count} folders"), folders)}
        {footerCount(files === 1 ? t("{count} file") : t("{count} files"), files)}
        <Box sx={{ flex: 1 }} />
        {hasMore && (
          <Button size="small" variant="outlined" onClick={onLoadMore} disabled={loading || loadingMore}>
            {loadingMore ? t("Loading more...") : t("Load more")}
          </Button>
        )}
      </Box>
    </Box>
  );
}
