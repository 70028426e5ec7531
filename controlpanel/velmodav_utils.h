// Unit VelmoDAV.Utils: the WebDAV network path of an address, the free drive letters,
// mapping and reconnecting WebDAV drives (platform/network_drives.h), and the
// credentials the user asked to remember (platform/generic_credentials.h).
#pragma once

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The desktop's version as an ordinal (9: any other version, which is what runs here).
int WindowsVersion();

// The network path of a WebDAV address: "https://H/" gives "\\H@SSL\DavWWWRoot" when
// WindowsVersionOrdinal is above 5; "http://H:8080/dav/" gives "\\H:8080\dav\DavWWWRoot".
std::string VelmoDAVNetworkPath(const std::string& Endpoint, int WindowsVersionOrdinal);

// "X:" for each letter from Z down to D that is not in Used (upper-case letters).
void FillFreeDriveLetters(std::vector<std::string>& List, const std::set<char>& Used);
// The same with the letters in use below the mount root.
void FillFreeDriveLetters(std::vector<std::string>& List);

// The credential target of a remembered remote name: every "http://", "https://", "\\",
// "@SSL", "\DavWWWRoot" and then every "\" removed, in that order, ignoring letter case.
std::string CredentialTarget(const std::string& RemoteName);

// Where drive letters live: "MountRoot" of the drive's key, else ~/Velmo Drives.
std::string DriveMountRoot();
// The folder of a drive "X:".
std::string DriveLetterFolder(const std::string& Drive);

// The MountPoints2 key of a mapped path, where the drive's label is kept.
std::string DriveLabelKey(const std::string& Path);

// How long a newly mapped or reconnected drive is waited for until it can be entered.
inline constexpr std::chrono::milliseconds kDriveReadyWait = std::chrono::seconds(30);

// Waits (processing messages) until the drive's folder can be listed, checking after
// First and then every Every, for at most kDriveReadyWait; false when it never could or
// Stop was requested. Never changes the current folder.
bool WaitUntilAccessible(const std::string& Drive, unsigned First, unsigned Every, std::stop_token Stop = {});
// Whether Path can be listed; never changes the current folder.
bool DirectoryAccessible(const std::string& Path);

// Connects Drive ("X:") to the network path. When the server refuses without
// credentials, asks for them (prompt interface) and keeps them when the user says so.
// On an error shows "Could not map network drive." with the system's text. True when
// mapped.
bool MapNetworkDrive(const std::string& Drive, const std::string& Path, const std::string& UserName,
                     const std::string& Password);
// Connects without asking or showing anything; the result code. With WaitFlag, waits
// (bounded) until the drive can be entered. A stop request ends both at once.
int ConnectDrive(const std::string& Drive, const std::string& Path, const std::string& UserName,
                 bool WaitFlag, const std::string& Password, std::stop_token Stop = {});
// The remembered credential of Target.
bool ReadGenericCredential(const std::string& Target, std::string& UserName, std::string& Password);
// File managers refresh their folders by themselves here: nothing to do.
void RefreshExplorerWindows();

// Reconnects the remembered WebDAV drives that are not connected, with their remembered
// credentials. Synchronous: on the calling thread (the returned thread is empty);
// otherwise on a new thread, which the caller joins. Returns the number connected through
// *Connected when given (synchronous runs only). A stop request ends the work at once,
// also a mount or a wait under way (the program's exit does not wait for the drives).
std::thread RestoreVelmoDAVDrives(bool Synchronous, bool WaitForDrives, int* Connected = nullptr,
                                  std::stop_token Stop = {});
