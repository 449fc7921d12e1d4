// The small question-mark button that pages put beside their titles: it opens the guide at the
// page's own section.
import IconButton from "@mui/material/IconButton";
import Tooltip from "@mui/material/Tooltip";
import HelpOutlineOutlined from "@mui/icons-material/HelpOutlineOutlined";
import { useNavigate } from "react-router-dom";
import { useT } from "../../lib/i18n";
import { openGuide } from "./guide";

export function GuideHelpButton({ section }: { section: string }) {
  const t = useT();
  const navigate = useNavigate();
  return (
    <Tooltip title={t("Open the guide")}>
      <IconButton size="small" aria-label={t("Open the guide")} onClick={() => openGuide(navigate, section)} sx={{ color: "text.secondary" }}>
        <HelpOutlineOutlined fontSize="small" />
      </IconButton>
    </Tooltip>
  );
}
