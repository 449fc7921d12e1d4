// The folder's rows as a virtualised table: only the rows in view (and 20 around them) are drawn.
import { memo, useEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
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
// Number, check box, icon, name, size, modified, actions: the fixed columns are as wide as their
// longest value and header in either language ("12/16/26, 4:11:21 AM", "Kích thước ↓", three
// buttons), so the name gets the rest.
const COLUMNS = "52px 40px 32px minmax(160px, 1fr) 96px 156px 104px";
const ROW_STYLES = {
  position: "relative",
  "& .qrow": {
    position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, display: "grid", gridTemplateColumns: COLUMNS,
    alignItems: "center", px: 1, userSelect: "none", borderBottom: 1, borderColor: "divider", fontSize: 13, color: "text.primary",
    "&:hover": { bgcolor: "action.hover" },
    "&.selected": { bgcolor: "action.selected" },
  },
  "& .num": { fontSize: 12, color: "text.secondary", fontVariantNumeric: "tabular-nums" },
  "& .check": { display: "flex", alignItems: "center" },
  "& input[type=checkbox]": { ml: 1.25 },
  "& .icon": { display: "flex", color: "text.secondary", "& svg": { fontSize: 20 } },
  "& .icon.folder": { color: "primary.main" },
  "& .name": { display: "flex", alignItems: "center", gap: 1, minWidth: 0 },
  "& .folder-name": {
    all: "unset", cursor: "pointer", fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap",
    "&:hover": { textDecoration: "underline" }, "&:focus-visible": { outline: "2px solid", outlineColor: "primary.main" },
  },
  "& .file-name": { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  "& .badge": { fontSize: 10, fontWeight: 700, px: 0.75, py: 0.125, borderRadius: 1, bgcolor: "action.hover", color: "text.secondary", flexShrink: 0 },
  "& .dim": { fontSize: 12, color: "text.secondary", fontVariantNumeric: "tabular-nums" },
  "& .clip": { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  "& .actions": { display: "flex", justifyContent: "flex-end", gap: 0.25 },
  "& .act": {
    all: "unset", display: "inline-flex", alignItems: "center", justifyContent: "center", width: 30, height: 30, borderRadius: "50%", cursor: "pointer", color: "text.secondary",
    "&:hover": { bgcolor: "action.hover", color: "text.primary" }, "&:focus-visible": { outline: "2px solid", outlineColor: "primary.main" },
  },
} as const;

const CODE = new Set("js jsx ts tsx py rs sh bash go java c cpp h hpp cs rb php lua sql html css scss xml yml yaml toml ini".split(" "));
const ARCHIVE = new Set("zip tar gz tgz bz2 xz 7z rar".split(" "));
function RowIcon({ row }: { row: Row }) {
  const sx = undefined;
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

// Rows are plain elements styled once by the row group (see ROW_STYLES): a scroll draws many
// of them per frame, and themed components per cell would cost too much.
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
  const action = (label: string, icon: ReactNode, onClick: (e: MouseEvent<HTMLButtonElement>) => void) => (
    <button type="button" className="act" aria-label={label} title={label} onClick={onClick}>
      {icon}
    </button>
  );
  return (
    <div
      role="row"
      className={selected ? "qrow selected" : "qrow"}
      aria-selected={selected}
      data-key={row.key}
      style={{ transform: `translateY(${top}px)` }}
      onDoubleClick={onDoubleClick}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(row, { x: e.clientX, y: e.clientY });
      }}
    >
      <span role="cell" className="num">{(index + 1).toLocaleString(localeTag(language))}</span>
      <span role="cell" className="check">
        <input type="checkbox" checked={selected} onChange={() => onToggle(row.key)} aria-label={t("Select {name}", { name: row.key })} />
      </span>
      <span role="cell" className={row.isFolder ? "icon folder" : "icon"}>
        <RowIcon row={row} />
      </span>
      <span role="cell" className="name">
        {row.isFolder ? (
          <button type="button" className="folder-name" onClick={() => onOpenFolder(row.key)}>
            {row.name}/
          </button>
        ) : (
          <span className="file-name" title={row.key}>{row.name}</span>
        )}
        {ext && <span className="badge">{ext.toUpperCase()}</span>}
      </span>
      <span role="cell" className="dim">{row.isFolder ? "—" : formatSize(row.size)}</span>
      <span role="cell" className="dim clip">{row.modified || "—"}</span>
      <span role="cell" className="actions">
        {row.isFolder ? (
          action(t("Open"), <OpenIcon fontSize="small" />, () => onOpenFolder(row.key))
        ) : (
          <>
            {kind !== "binary" && action(t("Preview"), <VisibilityIcon fontSize="small" />, () => onPreview(row, false))}
            {kind === "text" && action(t("Edit"), <EditIcon fontSize="small" />, () => onPreview(row, true))}
          </>
        )}
        {action(t("More actions"), <MoreIcon fontSize="small" />, (e) => onMenu(row, { element: e.currentTarget }))}
      </span>
    </div>
  );
}, sameRow);

/** A row redraws only when what it shows changed (rows are rebuilt whenever a page arrives). */
function sameRow(a: ObjectRowProps, b: ObjectRowProps): boolean {
  return (
    a.row.key === b.row.key && a.row.size === b.row.size && a.row.modified === b.row.modified && a.index === b.index && a.top === b.top &&
    a.selected === b.selected && a.onToggle === b.onToggle && a.onOpenFolder === b.onOpenFolder && a.onPreview === b.onPreview &&
    a.onProperties === b.onProperties && a.onMenu === b.onMenu
  );
}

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
          <Box role="rowgroup" sx={ROW_STYLES} style={{ height: virtualizer.getTotalSize() }}>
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
