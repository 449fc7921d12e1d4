// The row menu: at the pointer after a right-click, else at the row's menu button.
import Divider from "@mui/material/Divider";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import { useT } from "../../lib/i18n";
import { previewKind } from "./preview/kinds";

export type MenuAction =
  | "preview" | "download" | "edit" | "downloadFolder" | "properties" | "versions" | "publicUrl" | "permissions"
  | "favorite" | "presigned" | "copyName" | "copyKey" | "copyLink" | "rename" | "delete";

export interface MenuTarget {
  key: string;
  isFolder: boolean;
  anchor: { element?: HTMLElement; x?: number; y?: number };
}

export function ObjectMenu({ target, favorite, onClose, onAction }: { target: MenuTarget | null; favorite: boolean; onClose: () => void; onAction: (a: MenuAction, target: MenuTarget) => void }) {
  const t = useT();
  if (!target) return null;
  const file = !target.isFolder;
  const kind = file ? previewKind(target.key) : null;
  const item = (action: MenuAction, label: string) => (
    <MenuItem key={action} dense onClick={() => (onClose(), onAction(action, target))}>
      {t(label)}
    </MenuItem>
  );
  const entries = [
    file && kind !== "binary" && item("preview", "Preview"),
    file && item("download", "Download"),
    file && kind === "text" && item("edit", "Edit"),
    !file && item("downloadFolder", "Download Folder"),
    item("properties", "Properties"),
    file && item("versions", "Version history"),
    file && item("publicUrl", "Copy public URL"),
    item("permissions", "Permissions"),
    item("favorite", favorite ? "Remove from Favorites" : "Add to Favorites"),
    file && item("presigned", "Get Presigned URL"),
    <Divider key="d1" />,
    item("copyName", "Copy Filename"),
    item("copyKey", "Copy Key"),
    item("copyLink", "Copy link"),
    <Divider key="d2" />,
    item("rename", "Rename"),
    item("delete", "Delete"),
  ].filter(Boolean);
  const { element, x, y } = target.anchor;
  return (
    <Menu
      open
      onClose={onClose}
      anchorEl={element ?? null}
      anchorReference={element ? "anchorEl" : "anchorPosition"}
      anchorPosition={element ? undefined : { top: y ?? 0, left: x ?? 0 }}
    >
      {entries}
    </Menu>
  );
}
