// The page's own small dialogs: new folder, rename and the delete confirmation.
import { useEffect, useState, type ReactNode } from "react";
import Button from "@mui/material/Button";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../components/BaseDialog";
import { useT } from "../../lib/i18n";
import { hasSlash, lastSegment } from "./listing";

const plainInput = { autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

export function NewFolderDialog({ open, busy, onClose, onCreate }: { open: boolean; busy: boolean; onClose: () => void; onCreate: (name: string) => Promise<boolean> }) {
  const t = useT();
  const [name, setName] = useState("");
  const bad = hasSlash(name);
  const disabled = busy || name.trim() === "" || bad;
  const submit = async () => {
    if (disabled) return;
    if (await onCreate(name)) setName("");
  };
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy}
      title={t("Create New Folder")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <Button variant="contained" onClick={() => void submit()} disabled={disabled}>
            {busy ? t("Creating...") : t("Create")}
          </Button>
        </>
      }
    >
      <TextField
        autoFocus
        fullWidth
        label={t("Folder Name")}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && void submit()}
        error={bad}
        helperText={bad ? t("Folder names cannot contain slashes") : " "}
        slotProps={{ htmlInput: plainInput }}
      />
    </BaseDialog>
  );
}

export function RenameDialog({ target, busy, onClose, onRename }: { target: string | null; busy: boolean; onClose: () => void; onRename: (key: string, name: string) => void }) {
  const t = useT();
  const [name, setName] = useState("");
  useEffect(() => setName(target ? lastSegment(target) : ""), [target]);
  const bad = hasSlash(name);
  const disabled = busy || name.trim() === "" || bad;
  const submit = () => !disabled && target && onRename(target, name);
  return (
    <BaseDialog
      open={target !== null}
      onClose={onClose}
      closeDisabled={busy}
      title={t("Rename")}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <Button variant="contained" onClick={submit} disabled={disabled}>{t("Rename")}</Button>
        </>
      }
    >
      <TextField
        autoFocus
        fullWidth
        label={t("New Name")}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && submit()}
        error={bad}
        helperText={bad ? t("Names cannot contain slashes") : " "}
        slotProps={{ htmlInput: plainInput }}
      />
    </BaseDialog>
  );
}

export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  message: ReactNode;
  confirmLabel: string;
  busyLabel?: string;
  busy?: boolean;
  destructive?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const t = useT();
  const { open, title, message, confirmLabel, busyLabel, busy = false, destructive = false, onConfirm, onClose } = props;
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={busy}
      maxWidth="xs"
      title={title}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <Button variant="contained" color={destructive ? "error" : "primary"} onClick={onConfirm} disabled={busy}>
            {busy && busyLabel ? busyLabel : confirmLabel}
          </Button>
        </>
      }
    >
      {typeof message === "string" ? <Typography sx={{ fontSize: 14 }}>{message}</Typography> : message}
    </BaseDialog>
  );
}

/** "Are you sure you want to delete {name}?" with the name in bold, and the warning when it matters. */
export function DeleteMessage({ name, warn }: { name: string; warn: boolean }) {
  const t = useT();
  const [before, after] = t("Are you sure you want to delete {name}?").split("{name}");
  return (
    <>
      <Typography sx={{ fontSize: 14, overflowWrap: "anywhere" }}>
        {before}
        <b>{name}</b>
        {after}
      </Typography>
      {warn && <Typography sx={{ fontSize: 13, color: "error.main", mt: 1.5 }}>{t("Warning: This action cannot be undone.")}</Typography>}
    </>
  );
}
