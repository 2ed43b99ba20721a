#!/usr/bin/python3
# Runs the Orca screen reader without a speech synthesizer, writing down what it would say.
#
#   orca-headless.py FOLDER
#
# FOLDER receives Orca's own settings (settings/user-settings.conf: speech on with no speech
# server, the laptop layout with Insert as the Orca key, no key echo), Orca's debug log
# (debug.log, written a line at a time, so that nothing is lost when Orca is ended) and the
# speech transcript (speech.log: one "SPEECH OUTPUT: '...'" line per utterance, from the log
# that Orca keeps for its own regression tests). Orca says "Screen reader on." once it is up.
#
# Orca is started through its own modules rather than /usr/bin/orca: the command refuses to run
# while another Orca of the same user is running anywhere on the machine, and this one only ever
# talks to the session bus and X display it is given. Run with /usr/bin/python3 (pyatspi lives
# in its dist-packages). Ends on SIGTERM, as Orca does.
import json
import logging
import os
import sys


def settings_file(folder):
    general = {
        'firstStart': False,
        'enableSpeech': True,
        'speechServerFactory': '',
        'enableBraille': False,
        'enableSound': False,
        'keyboardLayout': 2,  # laptop
        'orcaModifierKeys': ['Insert', 'KP_Insert'],
        'enableKeyEcho': False,
        'enableEchoByCharacter': False,
        'enableEchoByWord': False,
        'enableEchoBySentence': False,
        'enableTutorialMessages': False,
        'presentTimeFormat': '',
        'enableMouseReview': False,
    }
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'user-settings.conf'), 'w') as f:
        json.dump({'general': general, 'pronunciations': {}, 'keybindings': {},
                   'profiles': {'default': {'profile': ['Default', 'default'],
                                            'pronunciations': {}, 'keybindings': {}}}}, f, indent=2)


def main():
    if len(sys.argv) != 2:
        print('usage: orca-headless.py FOLDER', file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    prefs = os.path.join(folder, 'settings')
    settings_file(prefs)

    from orca import debug
    debug.debugLevel = debug.LEVEL_INFO
    debug.eventDebugLevel = debug.LEVEL_OFF
    debug.debugFile = open(os.path.join(folder, 'debug.log'), 'w', buffering=1)

    # Every utterance, also to a file of its own (a FileHandler writes each record at once).
    speech = logging.FileHandler(os.path.join(folder, 'speech.log'), encoding='utf-8')
    speech.setFormatter(logging.Formatter('%(message)s'))
    logging.getLogger('speech').addHandler(speech)

    from orca import orca
    manager = orca.getSettingsManager()
    if not manager:
        print('orca-headless: no settings manager', file=sys.stderr)
        return 1
    manager.activate(prefs, {})
    sys.path.insert(0, manager.getPrefsDir())
    return orca.main()


sys.exit(main())
