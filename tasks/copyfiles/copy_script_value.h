// SPDX-License-Identifier: Apache-2.0
// CopyScriptValue: the value of one copy-script entry, cut into its fields.
//
// The value loses the spaces around it (not tabs), then every leading and
// trailing double quote, is cut at each "|" and the first four pieces,
// without their surrounding blanks (spaces only), are the fields; further
// pieces are ignored, missing ones are empty.
//
//   "\"work/ | *.bak *.tmp |24021999|1\""  =>  "work/", "*.bak *.tmp", "24021999", "1"
//   "lists/"                               =>  "lists/", "", "", ""
//   "a|b|c|d|e"                            =>  "a", "b", "c", "d"
#ifndef TAM_TASKS_COPYFILES_COPY_SCRIPT_VALUE_H
#define TAM_TASKS_COPYFILES_COPY_SCRIPT_VALUE_H

#include "platform/string.h"

// Removes every leading and every trailing double quote; inner ones stay.
void EraseQuotes(String& rText);

struct CopyScriptValue {
    explicit CopyScriptValue(String aValue);

    String aDestination;  // relative to the target installation; "/" at the end: a directory
    String aExclusions;   // wildcard patterns separated by blanks
    String aDates;        // DDMMYYYY dates separated by ";"
    String aCreateFlag;   // a number; anything but 0 creates every visited directory
};

#endif
