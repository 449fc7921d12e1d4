// Where a finished upload went: its caption, the "Open in bucket" and "Copy link" buttons, the
// opener of a bucket location, and the small confirmation dialog of the transfer pages.
import { useCallback, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import IconButton from "@mui/material/IconButton";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import FolderOpenOutlined from "@mui/icons-material/FolderOpenOutlined";
import LinkIcon from "@mui/icons-material/Link";
import { BaseDialog } from "../../components/BaseDialog";
import { copyToClipboard, errorText } from "../../lib/api";
import { useT } from "../../lib/i18n";
import { toast, useAppStore, useProfileStore, useRevealStore } from "../../lib/stores";
import { displayLocation, endpointLink, s3Uri } from "../../lib/transfers";

export interface BucketLocation {
  bucket: string;
  region?: string | null;
  prefix?: string;
  select?: string;
}

/** The bucket route of a location: name, region (given, discovered, else us-east-1), prefix when given. */
export function locationRoute(loc: BucketLocation, discovered: Record<string, string>): string {
  const q = new URLSearchParams({ name: loc.bucket, region: loc.region || discovered[loc.bucket] || "us-east-1" });
  if (loc.prefix) q.set("prefix", loc.prefix);
  return `/bucket?${q.toString()}`;
}

export function useOpenBucketLocation(): (loc: BucketLocation) => void {
  const navigate = useNavigate();
  return useCallback(
    (loc: BucketLocation) => {
      const app = useAppStore.getState();
      const path = locationRoute(loc, app.discoveredRegions);
      const profileId = useProfileStore.getState().activeProfileId;
      if (loc.select && profileId) useRevealStore.getState().reveal({ profileId, bucket: loc.bucket, key: loc.select });
      const same = app.tabs.find((t) => t.path === path);
      if (same) app.setActiveTab(same.id);
      else app.addTab({ title: loc.bucket, path, icon: "bucket" });
      navigate(path);
    },
    [navigate],
  );
}

export interface UploadDestination {
  profileId?: string | null;
  bucket: string;
  region?: string | null;
  folder: string;
  key?: string;
}

export function UploadDestinationText({ destination }: { destination: UploadDestination }) {
  const t = useT();
  const path = displayLocation(destination.bucket, destination.folder);
  return (
    <Tooltip title={s3Uri(destination.bucket, destination.key ?? destination.folder)}>
      <Typography variant="caption" aria-label={t("Uploaded to {path}", { path })} sx={{ color: "text.secondary", display: "block", overflowWrap: "anywhere" }}>
        {path}
      </Typography>
    </Tooltip>
  );
}

export function UploadDestinationActions({ destination, name, size = "small" }: { destination: UploadDestination; name: string; size?: "small" | "tiny" }) {
  const t = useT();
  const open = useOpenBucketLocation();
  const profiles = useProfileStore((s) => s.profiles);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const owner = profiles.find((p) => p.id === destination.profileId);
  const usable = Boolean(destination.profileId) && destination.profileId === activeId;
  const openTip = usable
    ? t("Open in bucket")
    : owner
      ? t("Uploaded with {name}. Switch to that connection to open it.", { name: owner.name })
      : t("The connection used for this upload no longer exists");
  const icon = { fontSize: size === "tiny" ? 14 : 18 };
  const copy = async () => {
    const link = endpointLink(owner, destination.bucket, destination.key ?? destination.folder);
    try {
      await copyToClipboard(link);
      toast.success(t("Copied: {path}", { path: link }));
    } catch (e) {
      toast.error(t("Failed to copy link"), errorText(e));
    }
  };
  return (
    <Box sx={{ display: "inline-flex" }}>
      <Tooltip title={openTip}>
        <span>
          <IconButton
            size="small"
            disabled={!usable}
            aria-label={t("Open {name} in bucket", { name })}
            onClick={() => open({ bucket: destination.bucket, region: destination.region, prefix: destination.folder, select: destination.key })}
          >
            <FolderOpenOutlined sx={icon} />
          </IconButton>
        </span>
      </Tooltip>
      <Tooltip title={t("Copy link")}>
        <IconButton size="small" aria-label={t("Copy link of {name}", { name })} onClick={() => void copy()}>
          <LinkIcon sx={icon} />
        </IconButton>
      </Tooltip>
    </Box>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  onClose: () => void;
  onConfirm: () => void;
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  isDestructive?: boolean;
  isLoading?: boolean;
}

export function ConfirmDialog({ open, onClose, onConfirm, title, message, confirmLabel, cancelLabel, isDestructive = false, isLoading = false }: ConfirmDialogProps) {
  const t = useT();
  return (
    <BaseDialog
      open={open}
      onClose={onClose}
      closeDisabled={isLoading}
      title={title}
      maxWidth="xs"
      actions={
        <>
          <Button onClick={onClose} disabled={isLoading}>{cancelLabel ?? t("Cancel")}</Button>
          <Button variant="contained" color={isDestructive ? "error" : "primary"} disabled={isLoading} onClick={onConfirm}
            startIcon={isLoading ? <CircularProgress size={14} color="inherit" /> : undefined}>
            {confirmLabel ?? t("Confirm")}
          </Button>
        </>
      }
    >
      {message}
    </BaseDialog>
  );
}
