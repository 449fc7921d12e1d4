import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Slide from "@mui/material/Slide";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "./BaseDialog";
import { useT } from "../lib/i18n";
import { useToastStore, type Toast } from "../lib/stores";
import { copyToClipboard } from "../lib/api";
import { FONT_MONO } from "../lib/theme";

const LONG_MESSAGE = 100;
const DETAIL_TITLES = { error: "Error Details", warning: "Warning", success: "Success", info: "Information" } as const;

function ToastItem({ toast, onDetails }: { toast: Toast; onDetails: (t: Toast) => void }) {
  const t = useT();
  const remove = useToastStore((s) => s.removeToast);
  useEffect(() => {
    if (!toast.autoHide) return;
    const timer = setTimeout(() => remove(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast, remove]);
  const long = toast.details !== undefined || toast.message.length > LONG_MESSAGE;
  return (
    <Slide direction="left" in mountOnEnter>
      <Alert variant="filled" severity={toast.type} onClose={() => remove(toast.id)} sx={{ width: { xs: 340, sm: 400 }, minWidth: 340 }} role="status">
        <Typography variant="body2" sx={{ display: "-webkit-box", WebkitLineClamp: long ? 2 : 4, WebkitBoxOrient: "vertical", overflow: "hidden", overflowWrap: "anywhere", fontWeight: 600 }}>
          {toast.message}
        </Typography>
        <Box sx={{ display: "flex", gap: 1, mt: 0.5 }}>
          {toast.action && (
            <Button size="small" color="inherit" sx={{ textDecoration: "underline", p: 0, minHeight: 0 }} onClick={toast.action.onClick}>
              {toast.action.label}
            </Button>
          )}
          {long && (
            <Button size="small" color="inherit" sx={{ p: 0, minHeight: 0 }} onClick={() => onDetails(toast)}>
              {t("Show Details")}
            </Button>
          )}
        </Box>
      </Alert>
    </Slide>
  );
}

export function ToastHost() {
  const t = useT();
  const toasts = useToastStore((s) => s.toasts);
  const [details, setDetails] = useState<Toast | null>(null);
  return (
    <>
      <Box sx={{ position: "fixed", right: 24, bottom: 24, zIndex: 2000, display: "flex", flexDirection: "column", gap: 1 }}>
        {toasts.map((toast) => (
          <ToastItem key={toast.id} toast={toast} onDetails={setDetails} />
        ))}
      </Box>
      <BaseDialog
        open={details !== null}
        onClose={() => setDetails(null)}
        title={details ? t(DETAIL_TITLES[details.type]) : ""}
        actions={
          <>
            {details?.details !== undefined && (
              <Button onClick={() => details && void copyToClipboard(`${details.message}\n\n${details.details ?? ""}`)}>{t("Copy to Clipboard")}</Button>
            )}
            <Button variant="contained" onClick={() => setDetails(null)}>
              {t("Close")}
            </Button>
          </>
        }
      >
        <Typography variant="body1" sx={{ mb: 1, overflowWrap: "anywhere" }}>
          {details?.message}
        </Typography>
        {details?.details !== undefined && (
          <Box component="pre" sx={{ fontFamily: FONT_MONO, fontSize: 11, maxHeight: 300, overflow: "auto", p: 1.5, m: 0, bgcolor: "action.hover", borderRadius: 2, whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
            {details.details}
          </Box>
        )}
      </BaseDialog>
    </>
  );
}
