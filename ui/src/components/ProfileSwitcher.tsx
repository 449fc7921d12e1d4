import { useState } from "react";
import { useNavigate } from "react-router-dom";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Divider from "@mui/material/Divider";
import IconButton from "@mui/material/IconButton";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import Check from "@mui/icons-material/Check";
import EditOutlined from "@mui/icons-material/EditOutlined";
import ExpandMore from "@mui/icons-material/ExpandMore";
import { ProfileDialog } from "./ProfileDialog";
import { bucketApi, invalidateCache, profileApi } from "../lib/api";
import { invalidateBucketCache } from "../lib/buckets";
import { useT } from "../lib/i18n";
import { useAppStore, useProfileStore, type Profile } from "../lib/stores";

export function ProfileSwitcher() {
  const t = useT();
  const navigate = useNavigate();
  const profiles = useProfileStore((s) => s.profiles);
  const locked = useProfileStore((s) => s.lockedProfileIds);
  const activeId = useProfileStore((s) => s.activeProfileId);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [dialog, setDialog] = useState<{ open: boolean; profile?: Profile }>({ open: false });
  const active = profiles.find((p) => p.id === activeId);

  const choose = async (p: Profile) => {
    setAnchor(null);
    if (locked.includes(p.id)) return setDialog({ open: true, profile: p });
    if (p.id === activeId) return;
    try {
      await profileApi.setActiveProfile(p.id);
    } catch (e) {
      console.error("Failed to set active profile:", e);
      return;
    }
    useProfileStore.getState().setActiveProfileId(p.id);
    invalidateBucketCache();
    useAppStore.getState().clearDiscoveredRegions();
    invalidateCache("objects");
    useAppStore.getState().resetApp();
    navigate("/");
    bucketApi.refreshS3Client().catch((e) => console.error("Could not refresh the storage client:", e));
  };

  return (
    <>
      <Button
        size="small"
        variant="outlined"
        onClick={(e) => setAnchor(e.currentTarget)}
        endIcon={<ExpandMore sx={{ fontSize: 16 }} />}
        startIcon={active ? <Check sx={{ fontSize: 14 }} /> : undefined}
        sx={{ maxWidth: 220, textTransform: "none", letterSpacing: 0, fontSize: 12, fontWeight: 700, flexShrink: 0 }}
        aria-haspopup="menu"
        data-testid="profile-switcher"
      >
        <Typography noWrap component="span" sx={{ fontSize: 12, fontWeight: 700 }}>
          {active?.name ?? t("Select Profile")}
        </Typography>
      </Button>
      <Menu anchorEl={anchor} open={anchor !== null} onClose={() => setAnchor(null)} slotProps={{ paper: { sx: { minWidth: 260, maxWidth: 360 } } }}>
        {profiles.map((p) => {
          const isLocked = locked.includes(p.id);
          return (
            <MenuItem key={p.id} selected={p.id === activeId} onClick={() => void choose(p)} sx={{ gap: 1 }}>
              <Typography noWrap sx={{ flex: 1, fontSize: 12, opacity: isLocked ? 0.55 : 1 }}>{p.name}</Typography>
              {isLocked ? (
                <Tooltip title={t("This profile uses AWS credentials from this computer. Open it to switch it to an access key, or delete it.")}>
                  <Chip size="small" color="warning" label={t("Not supported")} />
                </Tooltip>
              ) : (
                <Chip size="small" label={p.region || "us-east-1"} />
              )}
              <IconButton
                size="small"
                aria-label={t("Edit {name}", { name: p.name })}
                onClick={(e) => {
                  e.stopPropagation();
                  setAnchor(null);
                  setDialog({ open: true, profile: p });
                }}
              >
                <EditOutlined sx={{ fontSize: 14 }} />
              </IconButton>
            </MenuItem>
          );
        })}
        {profiles.length > 0 && <Divider />}
        <MenuItem onClick={() => (setAnchor(null), setDialog({ open: true }))}>{t("Manage Profiles")}</MenuItem>
      </Menu>
      <ProfileDialog open={dialog.open} editProfile={dialog.profile} onClose={() => setDialog({ open: false })} />
    </>
  );
}
