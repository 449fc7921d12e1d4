import { useEffect, useRef, useState } from "react";
import Alert from "@mui/material/Alert";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Stack from "@mui/material/Stack";
import Typography from "@mui/material/Typography";
import { BaseDialog } from "../../../components/BaseDialog";
import { errorText, operationsApi } from "../../../lib/api";
import { useT } from "../../../lib/i18n";
import { toast, useProfileStore } from "../../../lib/stores";
import { useTransferStore } from "../../../lib/transfers";
import type { CrossProfileCopyDialogProps } from "../dialogContracts";

const SHOWN_ITEMS = 5;

export function CrossProfileCopyDialog({ open, onClose, items, destination, onQueued }: CrossProfileCopyDialogProps) {
  const t = useT();
  const profiles = useProfileStore((s) => s.profiles);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const request = useRef(0);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The destination is the profile active when the dialog opened; a later switch is refused.
  const [destinationId, setDestinationId] = useState<string | null>(null);

  useEffect(() => {
    request.current++;
    setRunning(false);
    setError(null);
    setDestinationId(open ? useProfileStore.getState().activeProfileId : null);
  }, [open]);

  const source = profiles.find((p) => p.id === items[0]?.profileId);
  const target = profiles.find((p) => p.id === (destinationId ?? activeId));
  const missing = !source || !target;
  const count = items.length;
  const more = count - SHOWN_ITEMS;

  const copy = async () => {
    if (!target) return;
    const mine = ++request.current;
    setRunning(true);
    setError(null);
    try {
      const jobs = (await operationsApi.copyBetweenProfiles(items, destination.bucket, destination.region, destination.prefix, target.id)) as number;
      if (mine !== request.current) return;
      void useTransferStore.getState().refreshJobs();
      if (jobs === 0) toast.info(t("The selected folders contain no objects. Nothing was queued."));
      else toast.success(jobs === 1 ? t("{count} copy queued. View progress in Uploads.", { count: jobs }) : t("{count} copies queued. View progress in Uploads.", { count: jobs }));
      onQueued?.(jobs);
      onClose();
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
    } finally {
      if (mine === request.current) setRunning(false);
    }
  };

  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={running}
      title={t("Copy between profiles")}
      actions={
        <>
          <Button onClick={onClose} disabled={running}>{t("Cancel")}</Button>
          <Button variant="contained" disabled={running || missing} onClick={() => void copy()}>{t("Copy to destination")}</Button>
        </>
      }
    >
      <Stack spacing={1.5}>
        {missing && <Alert severity="error">{t("A profile is no longer available. Close this dialog and copy the items again.")}</Alert>}
        <Typography sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
          {source ? t("From: {name}", { name: source.name }) : t("Source profile unavailable")}
        </Typography>
        <Typography sx={{ overflowWrap: "anywhere", fontFeatureSettings: '"calt" 0' }}>
          {target
            ? t("To: {name} / s3://{bucket}/{prefix}", { name: target.name, bucket: destination.bucket, prefix: destination.prefix })
            : t("Destination profile unavailable")}
        </Typography>
        <Typography sx={{ fontWeight: 700 }}>
          {count === 1
            ? t("{count} selected item. Folders include their contents.", { count })
            : t("{count} selected items. Folders include their contents.", { count })}
        </Typography>
        <Stack component="ul" spacing={0.25} sx={{ m: 0, pl: 2.5 }}>
          {items.slice(0, SHOWN_ITEMS).map((i) => (
            <Typography component="li" key={`${i.bucket}/${i.key}`} variant="body2" sx={{ fontFamily: "monospace", overflowWrap: "anywhere" }}>
              {`s3://${i.bucket}/${i.key}`}
            </Typography>
          ))}
        </Stack>
        {more > 0 && (
          <Typography variant="body2" color="text.secondary">
            {more === 1 ? t("And {count} more selected item.", { count: more }) : t("And {count} more selected items.", { count: more })}
          </Typography>
        )}
        <Alert severity="info">
          {t("Source objects stay unchanged. Existing destination objects will fail safely without replacement. Copies use this computer's connection and temporary disk space. S3 request and transfer charges may apply.")}
        </Alert>
        <Typography variant="body2" color="text.secondary">
          {t("Copies contents and content metadata only, not tags, permissions, version history or retention settings. Destination defaults control encryption and storage class.")}
        </Typography>
        <Typography variant="body2" color="text.secondary">
          {t("Up to 10,000 objects per batch. Progress in Uploads includes both download and upload bytes. Cancel queued or running copies there; completed copies remain.")}
        </Typography>
        {running && (
          <Stack direction="row" spacing={1.5} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t("Checking source objects and queueing copies. Large selections can take a few minutes.")}</Typography>
          </Stack>
        )}
        {error && <Alert severity="error">{error}</Alert>}
      </Stack>
    </BaseDialog>
  );
}
