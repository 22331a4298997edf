#!/usr/bin/env python3
"""French typography of every text the product shows or prints, read from its sources (as
characters or as \\u escapes):
- the guillemets « and » take a no-break space inside them (U+00A0, or the narrow U+202F), so
  that a line never starts with » or ends with «;
- in a French text, « : », « ; », « ? » and « ! » take a no-break space before them, so that a
  line never starts with one of them.
English texts (log lines, the helper's and the dev backend's own messages) follow English rules
and are left alone: a string literal counts as French when it holds an accented letter or one of
the words only French uses. A few texts keep the exact wording the product was designed with
(FIXED below); they are compared character for character elsewhere and stay as they are.

    check_typography.py SOURCE_ROOT       checks the product's sources
    check_typography.py --self-test       checks the rules on a table of samples"""
import pathlib
import re
import sys

FOLDERS = ["src", "main", "platform", "macos", "cli", "engine", "tunneld", "devbackend", "packaging"]
SUFFIXES = {".cpp", ".h", ".qml", ".py", ".js", ".desktop", ".xml", ".in"}

NO_BREAK = "\u00a0\u202f"
ESCAPES = {"\\u00a0": "\u00a0", "\\u00A0": "\u00a0", "\\u202f": "\u202f", "\\u202F": "\u202f",
           "\\u2011": "\u2011", "\\u2019": "\u2019"}

# Texts whose wording is fixed by the product's design, kept character for character.
FIXED = ("IP assignee: ", "Configuration WireGuard invalide: ", "Connexion au compte: ",
         "Echec d'activation de la System Extension: ")

FRENCH_WORDS = {
    "le", "la", "les", "un", "une", "des", "du", "de", "et", "est", "sont", "pas", "vous", "votre",
    "vos", "pour", "avec", "sur", "dans", "au", "aux", "ne", "que", "qui", "ou", "cette", "ces",
    "en", "aucun", "aucune", "trousseau",
    "compte", "consentement", "appareil", "clé", "connexion", "déconnexion", "serveur",
    "réessayez", "puis", "état", "assistant", "identifiant", "fichier", "erreur", "mot", "passe",
}
ACCENTED = re.compile(r"[àâäçéèêëîïôöùûüÿœæÀÂÇÉÈÊËÎÏÔÖÙÛÜŒ]")
WORD = re.compile(r"[A-Za-zÀ-ÿœŒ']+")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
OPENING = re.compile("«(?![" + NO_BREAK + "])")
CLOSING = re.compile("(?<![" + NO_BREAK + "])»")
# A high punctuation mark glued to the word before it or after an ordinary space, at a word's end
# (not "http://", "12:30", "::1" or "a:b").
GLUED = re.compile(r"(?:(?<=[\w\u2019'\")»%])| )([:;?!])(?=\s|\\n|\\t|$|[\"»)])")
# A log line's source prefix ("WireGuardService: …") is a name, not French.
SOURCE_PREFIX = re.compile(r"^[A-Za-z]+[A-Z]\w*:")


def decoded(text):
    for escape, char in ESCAPES.items():
        text = text.replace(escape, char)
    return text


def is_french(text):
    if ACCENTED.search(text):
        return True
    return any(word.lower() in FRENCH_WORDS for word in WORD.findall(text))


def text_faults(text):
    """What is wrong with one text as the user reads it; empty when nothing is."""
    text = decoded(text)
    faults = []
    if OPENING.search(text) or CLOSING.search(text):
        faults.append("guillemets without a no-break space")
    if text.startswith(FIXED):
        return faults
    # An ordinary space before the mark is French spacing in any case (English puts none).
    french = is_french(text)
    prefix = SOURCE_PREFIX.match(text)
    for match in GLUED.finditer(text, prefix.end() if prefix else 0):
        # ("expected :" names the character: a mark that ends an English text is left alone.)
        spaced = match.group(0).startswith(" ") and match.end() < len(text)
        if french or spaced:
            faults.append("no no-break space before « %s »" % match.group(1))
    return faults


def source_faults(root):
    faults = []
    checked = 0
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file() or "tests" in path.relative_to(root).parts:
                continue
            checked += 1
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                stripped = line.strip()
                if stripped.startswith(("//", "#", "*", "/*")):
                    continue
                # The guillemets anywhere in a line; the rest inside string literals only.
                reasons = []
                if OPENING.search(decoded(line)) or CLOSING.search(decoded(line)):
                    reasons.append("guillemets without a no-break space")
                for literal in LITERAL.finditer(line):
                    reasons += [r for r in text_faults(literal.group(1)) if r not in reasons]
                if reasons:
                    faults.append(f"{path.relative_to(root)}:{number}: {'; '.join(reasons)}: {stripped}")
    return checked, faults


# One row per rule: a text and whether it is written right.
SAMPLES = [
    ("Le service n'est pas démarré. Démarrez-le avec «\u00a0sudo systemctl start x\u00a0».", True),
    ("Démarrez-le avec « sudo systemctl start x ».", False),
    ("Compte\u00a0: ", True),
    ("Compte: ", False),
    ("Clé publique: %1", False),
    ("Voulez-vous continuer ?", False),
    ("Voulez-vous continuer\u202f?", True),
    ("Échec\u00a0!", True),
    ("Le serveur répond\u00a0; la connexion revient.", True),
    ("Le serveur répond; la connexion revient.", False),
    ("Réponse invalide: clé \\\"%1\\\"", False),
    ("services sur http://127.0.0.1:54321", True),
    ("cannot listen on %1: %2", True),  # English
    ("Option inconnue : %1", False),    # French spacing, whatever the words
    ("expected :", True),               # English, naming the character
    ("IP assignee: ", True),            # fixed wording
]


def self_test():
    wrong = [(text, ok) for text, ok in SAMPLES if (not text_faults(text)) != ok]
    for text, ok in wrong:
        print(f"self-test: {text!r} should be judged {'right' if ok else 'wrong'}")
    return 1 if wrong else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1])
    checked, faults = source_faults(root)
    if checked == 0:
        sys.exit(f"no source files under {root}")
    for fault in faults:
        print(fault)
    print(f"{checked} files checked, {len(faults)} lines against French typography")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
