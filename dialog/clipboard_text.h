// Text that Velmo.Dialog puts on the clipboard (share links) must stay there after the
// program has ended, but X11 and Wayland clipboards only hold data while the program that
// owns it runs. So the text goes on the clipboard here and, on a real display, also to a
// small helper of ours, velmo-clipboard-holder (beside the program), that takes the
// clipboard over and holds it until another program takes the clipboard, or for at most
// kClipboardHoldMinutes.
//
// The text travels to the helper in a file of the private temporary folder (mode 0600),
// which the helper deletes once it has read it; it never appears on a command line.
#pragma once

#include <string>
#include <sys/types.h>

inline constexpr int kClipboardHoldMinutes = 30;
inline constexpr const char* kClipboardHolderName = "velmo-clipboard-holder";

// Puts Text on the clipboard; on the xcb and wayland platforms the helper holds it on.
void PutTextOnClipboard(const std::string& Text);

// Hands Text to the helper Program (the one beside this program when empty). The helper's
// pid, or 0 when it did not start. It runs detached and uses the display of our
// environment.
pid_t StartClipboardHolder(const std::string& Text, const std::string& Program = {});
