import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import MenuItem from "@mui/material/MenuItem";
import Stack from "@mui/material/Stack";
import Table from "@mui/material/Table";
import TableBody from "@mui/material/TableBody";
import TableCell from "@mui/material/TableCell";
import TableHead from "@mui/material/TableHead";
import TableRow from "@mui/material/TableRow";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, operationsApi } from "../../../lib/api";
import { localeTag, useLanguage, useT } from "../../../lib/i18n";
import type { PermissionsDialogProps } from "../dialogContracts";
import { folderTarget, nameOfKey } from "./rules";

export interface AclGrant {
  grantee_type: string | null;
  display_name: string | null;
  id: string | null;
  uri: string | null;
  email_address: string | null;
  permission: string | null;
}
export interface ObjectPermissions {
  status: string;
  message: string | null;
  owner_display_name: string | null;
  owner_id: string | null;
  grants: AclGrant[];
  target_count: number;
}

export const CANNED_ACLS = [
  { value: "private", label: "Private" },
  { value: "public-read", label: "Public read" },
  { value: "public-read-write", label: "Public read and write" },
  { value: "authenticated-read", label: "Authenticated read" },
  { value: "bucket-owner-read", label: "Bucket owner read" },
  { value: "bucket-owner-full-control", label: "Bucket owner full control" },
  { value: "aws-exec-read", label: "AWS exec read" },
] as const;

/** The choices that let anyone read a folder's objects ask once more. */
export const makesPublic = (acl: string) => acl === "public-read" || acl === "public-read-write";

export function PermissionsDialog({ open, onClose, bucket, region, objectKey, isFolder }: PermissionsDialogProps) {
  const t = useT();
  const locale = localeTag(useLanguage());
  const key = isFolder ? folderTarget(objectKey) : objectKey;
  const request = useRef(0);
  const [perms, setPerms] = useState<ObjectPermissions | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [choice, setChoice] = useState("");
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const load = async () => {
    const mine = ++request.current;
    setPerms(null);
    setError(null);
    try {
      const p = (await operationsApi.getObjectPermissions(bucket, region, key, isFolder)) as ObjectPermissions;
      if (mine === request.current) setPerms(p);
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    }
  };

  useEffect(() => {
    if (open) {
      setChoice("");
      void load();
    } else {
      request.current++;
      setPerms(null);
      setError(null);
      setSaving(false);
      setConfirming(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, bucket, region, key, isFolder]);

  const available = perms?.status === "available";
  const count = perms?.target_count ?? 0;
  const countText = count.toLocaleString(locale);

  const save = async () => {
    setConfirming(false);
    const mine = request.current;
    setSaving(true);
    try {
      const r = (await operationsApi.setObjectPermissions(bucket, region, key, isFolder, choice)) as { affected_count: number };
      if (mine !== request.current) return;
      const n = r.affected_count.toLocaleString(locale);
      setChoice("");
      await load();
      setNotice(r.affected_count === 1 ? t("Updated permissions for {count} object.", { count: n }) : t("Updated permissions for {count} objects.", { count: n }));
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => setNotice(null), [open, choice]);

  const owner = perms ? perms.owner_display_name || perms.owner_id || t("Unknown") : "";
  const grantee = (g: AclGrant) => g.display_name || g.email_address || g.uri || g.id || t("Unknown");
  const label = CANNED_ACLS.find((a) => a.value === choice)?.label ?? "";

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={saving}
      maxWidth="md"
      title={t("Permissions: {name}", { name: nameOfKey(key) })}
      actions={
        <>
          <Button onClick={onClose} disabled={saving}>{t("Cancel")}</Button>
          <Button
            variant="contained"
            disabled={choice === "" || !available || error !== null || saving}
            onClick={() => (isFolder && makesPublic(choice) ? setConfirming(true) : void save())}
          >
            {saving ? t("Saving...") : t("Save")}
          </Button>
        </>
      }
    >
      {!perms && !error ? (
        <Stack direction="row" spacing={1.5} alignItems="center" sx={{ py: 3 }}>
          <CircularProgress size={20} />
          <Typography>{t("Loading permissions...")}</Typography>
        </Stack>
      ) : (
        <Stack spacing={2}>
          {error && <Alert severity="error">{error}</Alert>}
          {notice && <Alert severity="success">{notice}</Alert>}
          {perms && !available && (
            <Alert severity={perms.status === "unsupported" ? "warning" : "error"}>
              {perms.message || t("ACL permissions are not available for this object.")}
            </Alert>
          )}
          {perms && isFolder && (
            <Alert severity="info">
              {count === 1
                ? t("The grants shown are from one object in this folder. Saving applies the selected ACL to {count} object under this folder.", { count: countText })
                : t("The grants shown are from one object in this folder. Saving applies the selected ACL to {count} objects under this folder.", { count: countText })}
            </Alert>
          )}
          {perms && (
            <Typography>
              <strong>{t("Owner")}:</strong> {owner}
            </Typography>
          )}
          {available &&
            (perms.grants.length === 0 ? (
              <Typography color="text.secondary">{t("No grants found.")}</Typography>
            ) : (
              <Table size="small" aria-label={t("Grants")}>
                <TableHead>
                  <TableRow>
                    <TableCell>{t("Grantee")}</TableCell>
                    <TableCell>{t("Type")}</TableCell>
                    <TableCell>{t("Permission")}</TableCell>
                  </TableRow>
                </TableHead>
                <TableBody>
                  {perms.grants.map((g, i) => (
                    <TableRow key={i}>
                      <TableCell sx={{ overflowWrap: "anywhere" }}>{grantee(g)}</TableCell>
                      <TableCell>{g.grantee_type || "-"}</TableCell>
                      <TableCell>{g.permission || "-"}</TableCell>
                    </TableRow>
                  ))}
                </TableBody>
              </Table>
            ))}
          <TextField
            select
            size="small"
            label={t("New permissions")}
            value={choice}
            onChange={(e) => setChoice(e.target.value)}
            disabled={!available || saving}
            slotProps={{ select: { displayEmpty: true }, inputLabel: { shrink: true } }}
          >
            <MenuItem value="" disabled>{t("Choose permissions")}</MenuItem>
            {CANNED_ACLS.map((a) => (
              <MenuItem key={a.value} value={a.value}>{t(a.label)}</MenuItem>
            ))}
          </TextField>
        </Stack>
      )}
      <BaseDialog
        open={confirming}
        onClose={() => setConfirming(false)}
        maxWidth="xs"
        title={t("Make folder public?")}
        actions={
          <>
            <Button onClick={() => setConfirming(false)}>{t("Cancel")}</Button>
            <Button color="warning" variant="contained" onClick={() => void save()}>
              {t("Apply to {count} objects", { count: countText })}
            </Button>
          </>
        }
      >
        <Typography>
          {t("\"{acl}\" lets anyone on the internet read {count} objects under s3://{bucket}/{prefix}.", { acl: t(label), count: countText, bucket, prefix: key })}
        </Typography>
      </BaseDialog>
    </BaseDialog>
  );
}
