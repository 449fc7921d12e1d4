// A tooltip made only when it is first wanted: until the pointer comes over its child (or the
// child takes the focus) the child is drawn alone, with the same name or description a closed
// tooltip gives it, so a long table mounts no tooltip machinery for marks nobody points at.
import { cloneElement, useEffect, useRef, useState, type ReactElement, type Ref, type SyntheticEvent } from "react";
import Tooltip from "@mui/material/Tooltip";

interface HoverTooltipProps {
  title: string;
  /** The title describes the child (its own name stays), as the tooltip's `describeChild`. */
  describeChild?: boolean;
  children: ReactElement<{ ref?: Ref<Element> }>;
}

/** Not made yet; open for the pointer or the focus; made and closed. */
type State = "none" | "hover" | "focus" | "closed";

export function HoverTooltip({ title, describeChild = false, children }: HoverTooltipProps) {
  const [state, setState] = useState<State>("none");
  const child = useRef<Element | null>(null);
  // The child is drawn again inside the tooltip, and that new element may never see the pointer
  // come in (nor go out): while the tooltip is open for the pointer, its leaving is watched here.
  useEffect(() => {
    if (state !== "hover") return;
    const onMove = (e: PointerEvent) => {
      const el = child.current;
      if (!el || !(e.target instanceof Node) || !el.contains(e.target)) setState("closed");
    };
    document.addEventListener("pointermove", onMove, true);
    return () => document.removeEventListener("pointermove", onMove, true);
  }, [state]);
  if (state !== "none")
    return (
      <Tooltip
        title={title}
        describeChild={describeChild}
        open={state === "hover" || state === "focus"}
        onOpen={(e: SyntheticEvent) => setState(e.type.startsWith("focus") ? "focus" : "hover")}
        onClose={() => setState("closed")}
      >
        {cloneElement(children, { ref: child })}
      </Tooltip>
    );
  return cloneElement(children, {
    onMouseOver: () => setState("hover"),
    onFocus: () => setState("focus"),
    onTouchStart: () => setState("hover"),
    ...(describeChild ? { title } : { "aria-label": title }),
  } as object);
}
