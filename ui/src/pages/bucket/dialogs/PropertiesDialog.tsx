import { type ReactNode, useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Autocomplete from "@mui/material/Autocomplete";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import Stack from "@mui/material/Stack";
import Tab from "@mui/material/Tab";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableRow from "@mui/material/TableRow";
import Tabs from "@mui/material/Tabs";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, operationsApi } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { toast } from "../../../lib/stores";
import type { PropertiesDialogProps } from "../dialogContracts";
import { formatSize, nameOfKey } from "./rules";

export interface ObjectMetadata {
  key: string;
  size: number;
  content_type: string | null;
  last_modified: string | null;
  e_tag: string | null;
  storage_class: string | null;
  user_metadata: Record<string, string>;
}

export const CONTENT_TYPES = [
  "text/html", "text/plain", "text/css", "text/csv", "application/json", "application/javascript", "application/xml",
  "application/pdf", "application/octet-stream", "image/jpeg", "image/png", "image/svg+xml", "audio/mpeg", "video/mp4",
];

export function PropertiesDialog({ open, onClose, bucket, region, objectKey }: PropertiesDialogProps) {
  const t = useT();
  const request = useRef(0);
  const [tab, setTab] = useState(0);
  const [meta, setMeta] = useState<ObjectMetadata | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [contentType, setContentType] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  const load = async () => {
    const mine = ++request.current;
    setMeta(null);
    setLoadError(null);
    try {
      const m = (await operationsApi.getObjectMetadata(bucket, region, objectKey)) as ObjectMetadata;
      if (mine !== request.current) return;
      setMeta(m);
      setContentType(m.content_type || "application/octet-stream");
    } catch (e) {
      if (mine !== request.current) return;
      const text = errorText(e);
      setLoadError(
        text.includes("Access Denied") || text.includes("403")
          ? t("Access Denied: You do not have permission to view metadata.")
          : t("Failed to load properties: {error}", { error: text }),
      );
    }
  };

  useEffect(() => {
    if (open) void load();
    else {
      request.current++;
      setTab(0);
      setMeta(null);
      setLoadError(null);
      setSaveError(null);
      setSaving(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, objectKey]);

  const current = meta?.content_type || "application/octet-stream";
  const wanted = contentType.trim();
  const save = async () => {
    const mine = request.current;
    setSaving(true);
    setSaveError(null);
    try {
      await operationsApi.setObjectContentType(bucket, region, objectKey, wanted);
      if (mine !== request.current) return;
      toast.success(t("Content-Type updated"), t("{key} now uses {contentType}", { key: objectKey, contentType: wanted }));
      await load();
    } catch (e) {
      if (mine === request.current) setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const row = (label: string, value: ReactNode) => (
    <TableRow>
      <TableCell component="th" sx={{ width: 150, fontWeight: 700, verticalAlign: "top" }}>{label}</TableCell>
      <TableCell sx={{ overflowWrap: "anywhere" }}>{value}</TableCell>
    </TableRow>
  );

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={saving}
      maxWidth="md"
      title={t("Properties: {name}", { name: nameOfKey(objectKey) })}
      actions={<Button onClick={onClose} disabled={saving}>{t("Close")}</Button>}
    >
      {loadError ? (
        <Alert severity="error">{loadError}</Alert>
      ) : !meta ? (
        <Stack direction="row" spacing={1.5} alignItems="center" sx={{ py: 3 }}>
          <CircularProgress size={20} />
          <Typography>{t("Loading metadata...")}</Typography>
        </Stack>
      ) : (
        <>
          <Tabs value={tab} onChange={(_e, v: number) => setTab(v)} sx={{ mb: 1 }}>
            <Tab label={t("General")} />
            <Tab label={t("Metadata")} />
          </Tabs>
          {tab === 0 ? (
            <>
              <Table size="small">
                <TableBody>
                  {row(t("Key"), <Box component="span" sx={{ fontFamily: "monospace" }}>{meta.key}</Box>)}
                  {row(t("Size"), formatSize(meta.size))}
                  {row(
                    t("Content Type"),
                    <Stack direction={{ xs: "column", sm: "row" }} spacing={1} alignItems={{ sm: "center" }}>
                      <Autocomplete
                        freeSolo
                        size="small"
                        options={CONTENT_TYPES}
                        inputValue={contentType}
                        onInputChange={(_e, v) => setContentType(v)}
                        sx={{ flex: 1, minWidth: 220 }}
                        renderInput={(params) => (
                          <TextField {...params} slotProps={{ htmlInput: { ...params.inputProps, "aria-label": t("Object Content-Type") } }} />
                        )}
                      />
                      <Button variant="contained" onClick={() => void save()} disabled={saving || wanted === "" || wanted === current}>
                        {saving ? t("Saving…") : t("Save Content-Type")}
                      </Button>
                    </Stack>,
                  )}
                  {row(t("Modified"), meta.last_modified ?? "-")}
                  {row("ETag (MD5)", <Box component="span" sx={{ fontFamily: "monospace" }}>{meta.e_tag || "-"}</Box>)}
                  {row(t("Storage Class"), <Chip size="small" label={meta.storage_class || "STANDARD"} />)}
                </TableBody>
              </Table>
              {saveError && <Alert severity="error" sx={{ mt: 1.5 }}>{saveError}</Alert>}
              <Alert severity="info" sx={{ mt: 1.5 }}>
                {t("Updating Content-Type copies the object in place to replace its metadata. Versioned buckets may create a new object version.")}
              </Alert>
            </>
          ) : Object.keys(meta.user_metadata ?? {}).length === 0 ? (
            <Typography color="text.secondary" sx={{ py: 2 }}>{t("No user metadata found.")}</Typography>
          ) : (
            <Table size="small" aria-label={t("Metadata")}>
              <TableBody>
                {Object.entries(meta.user_metadata).map(([k, v]) => (
                  <TableRow key={k}>
                    <TableCell sx={{ fontFamily: "monospace", fontWeight: 700, overflowWrap: "anywhere", width: "35%" }}>{k}</TableCell>
                    <TableCell sx={{ overflowWrap: "anywhere" }}>{v}</TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
        </>
      )}
    </BaseDialog>
  );
}
