import type { ReactNode } from "react";
import Box from "@mui/material/Box";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import IconButton from "@mui/material/IconButton";
import Typography from "@mui/material/Typography";
import CloseIcon from "@mui/icons-material/Close";
import { useT } from "../lib/i18n";

export interface BaseDialogProps {
  open: boolean;
  onClose: () => void;
  closeDisabled?: boolean;
  title: ReactNode;
  children: ReactNode;
  actions?: ReactNode;
  maxWidth?: "xs" | "sm" | "md" | "lg" | "xl";
  fullWidth?: boolean;
}

/** The one dialog frame: a title bar with a close button, the content, and an optional actions row. */
export function BaseDialog({ open, onClose, closeDisabled = false, title, children, actions, maxWidth = "sm", fullWidth = true }: BaseDialogProps) {
  const t = useT();
  return (
    <Dialog
      open={open}
      onClose={() => !closeDisabled && onClose()}
      maxWidth={maxWidth}
      fullWidth={fullWidth}
      aria-labelledby="base-dialog-title"
    >
      <Box sx={{ display: "flex", alignItems: "center", gap: 1, px: 2.5, py: 1.5, borderBottom: 1, borderColor: "divider" }}>
        <Typography id="base-dialog-title" component="h2" sx={{ fontSize: 14, fontWeight: 800, flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>
          {title}
        </Typography>
        <IconButton size="small" aria-label={t("close")} onClick={onClose} disabled={closeDisabled}>
          <CloseIcon fontSize="small" />
        </IconButton>
      </Box>
      <DialogContent sx={{ pt: 2 }}>{children}</DialogContent>
      {actions && <DialogActions sx={{ px: 2.5, pb: 2 }}>{actions}</DialogActions>}
    </Dialog>
  );
}
