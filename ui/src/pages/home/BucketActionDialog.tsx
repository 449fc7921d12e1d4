// Create, delete or edit the policy of a bucket; delete and policy ask for the bucket name typed out.
import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Button from "@mui/material/Button";
import Stack from "@mui/material/Stack";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../components/BaseDialog";
import { bucketApi, errorText } from "../../lib/api";
import { useT } from "../../lib/i18n";
import { toast } from "../../lib/stores";
import { FONT_MONO } from "../../lib/theme";
import { policyToSend } from "./homeRules";

export interface BucketAction {
  mode: "create" | "delete" | "policy";
  bucket?: string;
  region: string;
  profileId: string;
}

export function BucketActionDialog({ action, onClose }: { action: BucketAction; onClose: () => void }) {
  const t = useT();
  const { mode } = action;
  const bucket = action.bucket ?? "";
  const [name, setName] = useState("");
  const [region, setRegion] = useState(action.region);
  const [policy, setPolicy] = useState("");
  const [loaded, setLoaded] = useState<{ policy: string | null } | null>(mode === "policy" ? null : { policy: null });
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    if (mode === "policy") {
      bucketApi.getBucketPolicy(bucket, action.region, action.profileId).then(
        (p) => {
          if (!shown.current) return;
          const text = typeof p === "string" ? p : null;
          setLoaded({ policy: text });
          setPolicy(text ?? "");
        },
        (e) => shown.current && setError(errorText(e)),
      );
    }
    return () => {
      shown.current = false;
    };
  }, [mode, bucket, action.region, action.profileId]);

  const typedOk = mode === "create" || confirmation === bucket;
  const createOk = mode !== "create" || (name.trim() !== "" && region.trim() !== "");
  const canConfirm = !busy && loaded !== null && typedOk && createOk;

  const confirm = async () => {
    if (busy || loaded === null || !typedOk) return;
    let sentPolicy: string | null = null;
    if (mode === "policy") {
      const checked = policyToSend(policy);
      if ("error" in checked) return setError(t(checked.error));
      sentPolicy = checked.policy;
    }
    setBusy(true);
    setError("");
    try {
      if (mode === "create") {
        const created = name.trim();
        await bucketApi.createBucket(created, region.trim(), action.profileId);
        toast.success(t("Created bucket {name}", { name: created }));
      } else if (mode === "delete") {
        await bucketApi.deleteBucket(bucket, action.region, confirmation, action.profileId);
        toast.success(t("Deleted bucket {name}", { name: bucket }));
      } else {
        await bucketApi.putBucketPolicy(bucket, action.region, sentPolicy, loaded.policy, action.profileId);
        toast.success(sentPolicy === null ? t("Bucket policy removed") : t("Bucket policy saved"));
      }
      if (shown.current) onClose();
    } catch (e) {
      if (shown.current) setError(errorText(e));
    } finally {
      if (shown.current) setBusy(false);
    }
  };

  const title = mode === "create" ? t("Create bucket") : mode === "delete" ? t("Delete bucket") : t("Bucket policy");
  const confirmLabel = busy
    ? t("Working...")
    : mode === "create" ? t("Create") : mode === "delete" ? t("Delete") : policy.trim() === "" ? t("Remove policy") : t("Save policy");
  return (
    <BaseDialog
      open
      onClose={onClose}
      closeDisabled={busy}
      title={title}
      maxWidth={mode === "policy" ? "md" : "sm"}
      actions={
        <>
          <Button onClick={onClose} disabled={busy}>{t("Cancel")}</Button>
          <Button variant="contained" color={mode === "delete" ? "error" : "primary"} disabled={!canConfirm} onClick={() => void confirm()}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      <Stack spacing={2} component="form" onSubmit={(e) => (e.preventDefault(), void confirm())}>
        {error && <Alert severity="error" sx={{ overflowWrap: "anywhere" }}>{error}</Alert>}
        {mode === "create" && (
          <>
            <TextField
              label={t("Bucket name")}
              value={name}
              onChange={(e) => setName(e.target.value)}
              autoFocus
              disabled={busy}
              helperText={t("Use 3 to 63 lowercase letters, numbers, dots or hyphens.")}
              slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: "off" } }}
            />
            <TextField label={t("Region")} value={region} onChange={(e) => setRegion(e.target.value)} disabled={busy} />
            <Typography variant="body2" sx={{ color: "text.secondary" }}>
              {t("The bucket is created with your provider's default access settings. Some providers require bucket creation through their own console.")}
            </Typography>
          </>
        )}
        {mode !== "create" && <Typography sx={{ fontFamily: FONT_MONO, fontWeight: 700, overflowWrap: "anywhere" }}>{bucket}</Typography>}
        {mode === "delete" && (
          <Alert severity="warning">
            {t("Only empty buckets can be deleted. Remove all objects, versions and delete markers first. Deletion cannot be undone.")}
          </Alert>
        )}
        {mode === "policy" && (
          <>
            <Typography variant="body2" sx={{ color: "text.secondary" }}>
              {t("Changing a policy changes access to this bucket. Clear the policy field to remove the current policy. Avoid editing it elsewhere while saving; your provider cannot atomically reject simultaneous policy changes.")}
            </Typography>
            {loaded === null && !error && <Typography variant="body2">{t("Loading policy...")}</Typography>}
            <TextField
              label={t("Policy JSON")}
              multiline
              minRows={10}
              maxRows={20}
              value={policy}
              onChange={(e) => setPolicy(e.target.value)}
              disabled={busy || loaded === null}
              slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: FONT_MONO, fontSize: 12 } } }}
            />
          </>
        )}
        {mode !== "create" && (
          <TextField
            label={t("Type the bucket name to confirm")}
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
            disabled={busy || loaded === null}
            slotProps={{ htmlInput: { spellCheck: false, autoCapitalize: "off" } }}
          />
        )}
      </Stack>
    </BaseDialog>
  );
}
