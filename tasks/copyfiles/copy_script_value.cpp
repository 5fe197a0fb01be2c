// SPDX-License-Identifier: Apache-2.0
#include "tasks/copyfiles/copy_script_value.h"

void EraseQuotes(String& rText) {
    rText.EraseLeadingChars('"').EraseTrailingChars('"');
}

CopyScriptValue::CopyScriptValue(String aValue) {
    // The profile keeps every byte after "=": a space written after it
    // ("key" = "value") would leave the opening quote inside the value.
    // Only spaces: a tab is part of the value, as it is of each field.
    aValue.EraseLeadingChars(' ').EraseTrailingChars(' ');
    EraseQuotes(aValue);
    String* aFields[] = {&aDestination, &aExclusions, &aDates, &aCreateFlag};
    // One pass over the value: each piece starts where the last one ended.
    uint16_t nIndex = 0;
    for (String* pField : aFields) {
        if (nIndex == STRING_NOTFOUND) break;
        *pField = aValue.GetToken(0, '|', nIndex);
        pField->EraseLeadingChars(' ').EraseTrailingChars(' ');
    }
}
