#pragma once

#include <imgui.h>

// The window's own colours over the dark theme.
inline const ImVec4 kMuted(0.62f, 0.62f, 0.66f, 1.0f);
inline const ImVec4 kWarning(1.0f, 0.78f, 0.35f, 1.0f);
inline const ImVec4 kError(1.0f, 0.45f, 0.40f, 1.0f);
// The selected row is filled; a hovered one only tinted, so that the row Enter boots stands out.
inline const ImVec4 kSelectedRow(0.22f, 0.46f, 0.84f, 1.0f);
inline const ImVec4 kHoveredRow(0.22f, 0.46f, 0.84f, 0.22f);
// Dark enough under white text that the text reads over the filled part of a bar too.
inline const ImVec4 kProgressFill(0.12f, 0.36f, 0.60f, 1.0f);
// Buttons that remove something from the disk.
inline const ImVec4 kDestructive(0.62f, 0.16f, 0.14f, 1.0f);
inline const ImVec4 kDestructiveHovered(0.76f, 0.22f, 0.18f, 1.0f);
