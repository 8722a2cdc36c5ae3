// The four shells' completion scripts. Each one runs the program the user
// typed with the hidden request, the words before the cursor and the partial
// word, reads entries ("value" or "value<TAB>description") and the final
// ":<directive>" line, filters by the typed prefix (the program does not) and
// falls back to file names unless the directive forbids it.

#include "cli/command/scripts.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tolvane::cli::command {

namespace {

// @NAME@: the program; @FN@: the program as a shell identifier; @REQ@: the
// request; @DESC@: 1 when descriptions are shown.
constexpr std::string_view kBash = R"BASH(# bash completion for @NAME@
#
# Load it into the current shell:
#   source <(@NAME@ completion bash)
# or for every new shell, for example:
#   @NAME@ completion bash > ~/.local/share/bash-completion/completions/@NAME@

# Without the bash-completion package: the words bash split at "=" and ":"
# (COMP_WORDBREAKS) joined again, so that "--flag=value" reaches the program as
# one word. Sets cur, words and cword.
__@FN@_words() {
    words=()
    local i w n
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        n=${#words[@]}
        if (( n > 1 )) && [[ $w == [=:] || ${words[n-1]} == *[=:] ]]; then
            words[n-1]+=$w
        else
            words+=("$w")
        fi
    done
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
}

__@FN@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        __@FN@_words
    fi

    local out line directive=1
    out=$("${words[0]}" @REQ@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    local -a lines=()
    while IFS= read -r line; do
        lines+=("$line")
    done <<< "$out"
    local n=${#lines[@]}
    if (( n > 0 )) && [[ ${lines[n-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'lines[n-1]'
    fi

    COMPREPLY=()
    (( directive & 1 )) && return 0
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
    fi
    if (( directive & 8 )); then
        local ext
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        for ext in "${lines[@]}"; do
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X "!*.$ext" -- "$cur")
        done
        return 0
    fi

    # Bash replaces only the text after the last word break of cur.
    local head= k
    for (( k = ${#cur}; k > 0; k-- )); do
        if [[ $COMP_WORDBREAKS == *"${cur:k-1:1}"* ]]; then
            head=${cur:0:k}
            break
        fi
    done

    local value
    local -a values=() descs=()
    for line in "${lines[@]}"; do
        value=${line%%$'\t'*}
        [[ -n $value && $value == "$cur"* ]] || continue
        values+=("${value#"$head"}")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
    done

    if (( ${#values[@]} == 0 )); then
        (( directive & 4 )) || compopt -o default 2>/dev/null
        return 0
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null

    local i
    # Listing the choices (the second TAB): show the descriptions beside them.
    if (( @DESC@ && ${#values[@]} > 1 )) && [[ ${COMP_TYPE-} == 63 ]]; then
        local width=0 cols=${COLUMNS:-80}
        for value in "${values[@]}"; do (( ${#value} > width )) && width=${#value}; done
        for i in "${!values[@]}"; do
            if [[ -n ${descs[i]} ]]; then
                printf -v line '%-*s  (%s)' "$width" "${values[i]}" "${descs[i]}"
                (( ${#line} >= cols )) && line="${line:0:cols-2}…"
                COMPREPLY+=("$line")
            else
                COMPREPLY+=("${values[i]}")
            fi
        done
        return 0
    fi
    for i in "${!values[@]}"; do
        printf -v line '%q' "${values[i]}"
        COMPREPLY+=("$line")
    done
    return 0
}

complete -F __@FN@_complete @NAME@
)BASH";

// The directive is a sum of bits: 1 stops, 2 adds no space, 4 forbids file names, 8 treats the
// entries as file extensions, 16 asks for directories and 32 keeps the order. It starts at 1, so a
// program that fails or prints no directive line offers nothing. Extensions become one pattern:
// json and pem give (*.json|*.pem). _describe splits an entry at its first plain colon, so colons
// in a value are escaped: the value a:b with the description text becomes a\:b:text.
constexpr std::string_view kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it into the current shell (after compinit):
#   source <(@NAME@ completion zsh)
# or for every new shell: save it as _@NAME@ in a folder of $fpath.

_@FN@() {
    local out line value directive=1
    local -a lines entries describe add
    out=$(${(Q)words[1]} @REQ@ "${(@Q)words[2,CURRENT-1]}" "${PREFIX}" 2>/dev/null)
    lines=("${(@f)out}")
    if [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi

    (( directive & 1 )) && return 1
    if (( directive & 16 )); then
        _files -/
        return
    fi
    if (( directive & 8 )); then
        local -a globs
        for line in "${lines[@]}"; do globs+=("*.${line}"); done
        _files -g "(${(j:|:)globs})"
        return
    fi

    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        value=${line%%$'\t'*}
        if [[ $line == *$'\t'* ]]; then
            entries+=("${value//:/\\:}:${line#*$'\t'}")
        else
            entries+=("${value//:/\\:}")
        fi
    done
    (( directive & 2 )) && add+=(-S '')
    (( directive & 32 )) && describe+=(-V)
    if (( ${#entries} )) && _describe $describe -t values 'values' entries $add; then
        return 0
    fi
    (( directive & 4 )) && return 1
    _files
}

if [[ ${funcstack[1]-} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)ZSH";

// The program name is cut from the tokens and run with the request, the earlier words and the word
// at the cursor. For a last line ":4" the number is the text from the second character on, and the
// line is removed so that it is not offered. Entries are printed unchanged, since fish itself
// splits them at the tab and matches them against the typed word. The closing complete call turns
// off fish's own file names with -f, which is why the function adds paths itself when there are no
// entries and bit 4 is clear.
constexpr std::string_view kFish = R"FISH(# fish completion for @NAME@
#
# Load it into the current shell:
#   @NAME@ completion fish | source
# or for every new shell:
#   @NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish

function __@FN@_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $tokens[1]
    set -e tokens[1]
    set -l out ($prog @REQ@ $tokens $cur 2>/dev/null)

    set -l directive 1
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $cur
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        __fish_complete_directories $cur
        for ext in $out
            __fish_complete_suffix .$ext
        end
        return
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path $cur
        end
        return
    end
    printf '%s\n' $out
end

complete -c @NAME@ -e
complete -c @NAME@ -f -k -a '(__@FN@_complete)'
)FISH";

// A word that reaches the cursor is the partial one. It is left out of the loop and added
// afterwards, so the program does not get it twice. The prefix test is ordinal and therefore
// case-sensitive. A missing description is replaced by the value, because CompletionResult refuses
// an empty tooltip. Values with special characters are put in single quotes with inner quotes
// doubled: it's becomes 'it''s'. The space after a value is part of the inserted text unless bit 2
// is set, and bit 32 skips the sorting.
constexpr std::string_view kPowerShell = R"PS(# powershell completion for @NAME@
#
# Load it into the current session:
#   @NAME@ completion powershell | Out-String | Invoke-Expression
# or for every new session: add that line to your $PROFILE.

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, then the partial word.
    $elements = @($CommandAst.CommandElements)
    $program = $elements[0].Extent.Text
    $words = @()
    foreach ($e in ($elements | Select-Object -Skip 1)) {
        if ($e.Extent.StartOffset -ge $CursorPosition) { break }
        if ($WordToComplete -ne '' -and $e.Extent.EndOffset -ge $CursorPosition) { break }
        # A quoted word reaches the program without its quotes.
        if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $words += $e.Value
        } else {
            $words += $e.Extent.Text
        }
    }
    # Older sessions drop an empty argument on its way to a native program.
    if ($WordToComplete -eq '' -and
        (-not $PSNativeCommandArgumentPassing -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $words += '""'
    } else {
        $words += $WordToComplete
    }

    $lines = @(& $program @REQ@ @words 2>$null)
    $directive = 1
    if ($lines.Count -gt 0 -and $lines[-1] -match '^:([0-9]+)$') {
        $directive = [int]$Matches[1]
        $lines = @($lines | Select-Object -SkipLast 1)
    }
    if ($directive -band 1) { return }

    $results = @(foreach ($line in $lines) {
        $value, $desc = $line -split "`t", 2
        if (-not $value -or -not $value.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) { continue }
        if (-not $desc) { $desc = $value }
        $text = $value
        if ($text -match '[\s''"`$(){}@&;,|<>]') { $text = "'" + $text.Replace("'", "''") + "'" }
        if (-not ($directive -band 2)) { $text += ' ' }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $desc)
    })
    if ($results.Count -eq 0) {
        # Nothing to offer and no file names wanted: keep the word as typed
        # instead of letting PowerShell list files.
        if (($directive -band 4) -and $WordToComplete -ne '') {
            [System.Management.Automation.CompletionResult]::new($WordToComplete, $WordToComplete, 'ParameterValue', $WordToComplete)
        }
        return
    }
    if (-not ($directive -band 32)) { $results = @($results | Sort-Object -Property ListItemText) }
    $results
}
)PS";

// Turns a program name into something usable in shell function names: "my-tool.2" becomes
// "my_tool_2". A leading digit does no harm, since the scripts put an underscore in front. It
// works on bytes, so one non-ASCII character can give several underscores.
std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Goes on after the inserted text, so a replacement that contains the marker is not expanded
  // again and the loop ends. The marker must not be empty, because an empty one matches at any
  // position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Fills a copy of the template and writes it in one piece; the four public functions differ only
// in the template they pass.
base::Status write(std::string_view tmpl, Command& root, std::FILE* out, bool descriptions) {
  std::string s(tmpl);
  // The request decides whether the program sends descriptions at all. The plain name is filled in
  // last, so nothing in it is taken for another marker.
  replaceAll(s, "@REQ@", descriptions ? kCompleteCmd : kCompleteNoDescCmd);
  // Only the bash template has this marker, as a number inside an arithmetic test: 0 switches off
  // the listing with descriptions. In the other templates nothing is found and nothing changes.
  replaceAll(s, "@DESC@", descriptions ? "1" : "0");
  replaceAll(s, "@FN@", identifier(root.Name()));
  replaceAll(s, "@NAME@", root.Name());
  // The flush brings out errors that buffering would otherwise hide until later. It is skipped
  // after a short write, so errno still belongs to the call that failed.
  if (std::fwrite(s.data(), 1, s.size(), out) != s.size() || std::fflush(out) != 0) {
    return base::Errorf("write completion script: %s", std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace

// Bash splits "--type=p" into "--type", "=" and "p". The fallback joins them: "=" is added to the
// word before it, and "p" is added because that word now ends in "=". The program name is left out
// of the joining. Since bash replaces only what follows the last word break, "--type=" is cut from
// each match and "--type=pkcs11" is offered as "pkcs11". Descriptions appear only while choices
// are being listed (COMP_TYPE 63), because the text would otherwise be inserted; in other cases
// values are shell-quoted with %q.
base::Status BashCompletionScript(Command& root, std::FILE* out, bool descriptions) {
  return write(kBash, root, out, descriptions);
}

// The script works in two ways. Loaded from $fpath, it is itself running as the completion
// function, so it calls the function at once; when sourced, it registers it with compdef.
base::Status ZshCompletionScript(Command& root, std::FILE* out, bool descriptions) {
  return write(kZsh, root, out, descriptions);
}

// The script first erases earlier completions for the program, so loading it again does not pile
// up duplicates.
base::Status FishCompletionScript(Command& root, std::FILE* out, bool descriptions) {
  return write(kFish, root, out, descriptions);
}

// On no match with bit 4 set, the script returns the typed word itself, since an empty result
// would make PowerShell list files.
base::Status PowerShellCompletionScript(Command& root, std::FILE* out, bool descriptions) {
  return write(kPowerShell, root, out, descriptions);
}

}  // namespace tolvane::cli::command
