// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/views_tables.h"

// Defined in one unit, in this order, so that unloading destroys them in the
// reverse order: the internet keys first, the URL schemes last.

const String aURLSchemes[10] = {
    "file:",
    "ftp:",
    "imap:",
    "news:",
    "out:",
    "pop3:",
    "private:searchfolder:",
    "private:trashcan:",
    "vim:",
    "",
};

const String aCacheFileNames[2] = {
    "httpcache.scs",
    "",
};

const String aINetKeys[28] = {
    "Homepage",
    "ProxyName",
    "ProxyPort",
    "ProxyType",
    "SMTPServer",
    "POPServer",
    "MailUserName",
    "MailPassword",
    "NoProxy",
    "HTTPProxyName",
    "HTTPProxyPort",
    "FTPProxyName",
    "FTPProxyPort",
    "SOCKSProxyName",
    "SOCKSProxyPort",
    "SecurityProxyName",
    "SecurityProxyPort",
    "NNTPServer",
    "DNS",
    "UserAgent",
    "PlugIn",
    "MailTextFormat",
    "RevealMailAddr",
    "ReadTimerOn",
    "ReadTimerOut",
    "AutoLoad",
    "MailTextFontHeight",
    "",
};
