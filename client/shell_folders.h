// Folder placeholders of the suite's settings ("%CSIDL_LOCAL_APPDATA%/Cache") and their
// expansion, on the desktop's folders here.
//
// Each placeholder keeps the desktop's folder number (CSIDL value). One table maps them
// onto this system's folders:
//   user folders         XDG (desktop, documents, music, pictures, videos, templates),
//                        $XDG_DATA_HOME for local application data, $XDG_CONFIG_HOME for
//                        the roaming one, $XDG_CACHE_HOME for the internet cache, $HOME for
//                        the profile, $XDG_DATA_HOME/applications for programs and start
//                        menu, $XDG_CONFIG_HOME/autostart for start-up, $XDG_DATA_HOME/fonts
//   machine folders      /usr/share/applications, /etc/xdg/autostart, /var/lib (common
//                        application data), /opt (program files), /usr/share (common
//                        program files), /usr/share/themes (resources)
//   no equivalent        empty, as the desktop answers for its virtual folders: internet,
//                        control panel, printers, recycle bin, computer, network, favorites,
//                        recent, send-to, the link folders (nethood, printhood), cookies,
//                        history, the system folders, the all-users desktop, documents,
//                        music, pictures, videos and templates, admin tools, connections,
//                        OEM links and the CD burning area
#pragma once

#include <string>

// The standard CSIDL numbers of the desktop's folders.
enum : int {
  CSIDL_DESKTOP = 0x0000,
  CSIDL_INTERNET = 0x0001,
  CSIDL_PROGRAMS = 0x0002,
  CSIDL_CONTROLS = 0x0003,
  CSIDL_PRINTERS = 0x0004,
  CSIDL_PERSONAL = 0x0005,
  CSIDL_FAVORITES = 0x0006,
  CSIDL_STARTUP = 0x0007,
  CSIDL_RECENT = 0x0008,
  CSIDL_SENDTO = 0x0009,
  CSIDL_BITBUCKET = 0x000a,
  CSIDL_STARTMENU = 0x000b,
  CSIDL_MYDOCUMENTS = CSIDL_PERSONAL,
  CSIDL_MYMUSIC = 0x000d,
  CSIDL_MYVIDEO = 0x000e,
  CSIDL_DESKTOPDIRECTORY = 0x0010,
  CSIDL_DRIVES = 0x0011,
  CSIDL_NETWORK = 0x0012,
  CSIDL_NETHOOD = 0x0013,
  CSIDL_FONTS = 0x0014,
  CSIDL_TEMPLATES = 0x0015,
  CSIDL_COMMON_STARTMENU = 0x0016,
  CSIDL_COMMON_PROGRAMS = 0x0017,
  CSIDL_COMMON_STARTUP = 0x0018,
  CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019,
  CSIDL_APPDATA = 0x001a,
  CSIDL_PRINTHOOD = 0x001b,
  CSIDL_LOCAL_APPDATA = 0x001c,
  CSIDL_ALTSTARTUP = 0x001d,
  CSIDL_COMMON_ALTSTARTUP = 0x001e,
  CSIDL_COMMON_FAVORITES = 0x001f,
  CSIDL_INTERNET_CACHE = 0x0020,
  CSIDL_COOKIES = 0x0021,
  CSIDL_HISTORY = 0x0022,
  CSIDL_COMMON_APPDATA = 0x0023,
  CSIDL_WINDOWS = 0x0024,
  CSIDL_SYSTEM = 0x0025,
  CSIDL_PROGRAM_FILES = 0x0026,
  CSIDL_MYPICTURES = 0x0027,
  CSIDL_PROFILE = 0x0028,
  CSIDL_SYSTEMX86 = 0x0029,
  CSIDL_PROGRAM_FILESX86 = 0x002a,
  CSIDL_PROGRAM_FILES_COMMON = 0x002b,
  CSIDL_PROGRAM_FILES_COMMONX86 = 0x002c,
  CSIDL_COMMON_TEMPLATES = 0x002d,
  CSIDL_COMMON_DOCUMENTS = 0x002e,
  CSIDL_COMMON_ADMINTOOLS = 0x002f,
  CSIDL_ADMINTOOLS = 0x0030,
  CSIDL_CONNECTIONS = 0x0031,
  CSIDL_COMMON_MUSIC = 0x0035,
  CSIDL_COMMON_PICTURES = 0x0036,
  CSIDL_COMMON_VIDEO = 0x0037,
  CSIDL_RESOURCES = 0x0038,
  CSIDL_RESOURCES_LOCALIZED = 0x0039,
  CSIDL_COMMON_OEM_LINKS = 0x003a,
  CSIDL_CDBURN_AREA = 0x003b,
};

// The folder of a CSIDL value (table above), without a trailing "/"; empty for a folder
// without equivalent and for an unknown value. Nothing is created.
std::string SpecialFolderPath(int CSIDL);

// Folder placeholders and environment variables in Text:
// 1. When Text holds "%CSIDL_" (any case): each of the 56 placeholders "%CSIDL_<name>%",
//    in the desktop's order, is replaced wherever it occurs (any case) by its
//    SpecialFolderPath. Unknown placeholders and environment variables stay as written.
// 2. Otherwise each "%NAME%" whose variable is set is replaced by its value (NAME matched
//    exactly, else without regard to case). %TEMP% and %TMP% are the user's private
//    temporary folder (TempFolder, no trailing "/") whatever the environment says, as on
//    the desktop where they name the same folder; %LOCALAPPDATA%, %APPDATA% and
//    %USERPROFILE%, when not set, are the folders of CSIDL_LOCAL_APPDATA, CSIDL_APPDATA
//    and CSIDL_PROFILE. Unset variables, "%%" and a lone "%" stay as written.
std::string ExpandPath(const std::string& Text);
