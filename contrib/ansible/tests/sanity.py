# Copyright: 2026 Seed deffbcea maintainers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs ansible-test's sanity checkers on the collection, offline.

ansible-test sanity builds a virtual environment for most of its tests and
installs pinned tools into it with pip, which needs the network. The
checkers themselves ship with ansible-core (ansible_test/_util), and the
tools they drive come as Debian packages (pylint, python3-pycodestyle,
yamllint, python3-voluptuous), so this runs each checker the way
ansible-test would, with the same arguments, configurations and
environment, on Debian's Python and Debian's versions of the tools:

  validate-modules  validate.py --arg-spec, with the collection's name and version
  pylint            ansible-test's collection.cfg and its plugins, per context
  pep8              pycodestyle with ansible-test's line length and ignore list
  yamllint          ansible-test's yamllinter.py and configurations
  runtime-metadata  the code-smell check of meta/runtime.yml
  import            importer.py, modules in a virtual environment with nothing
                    but the standard library and ansible, plugins in one with
                    Debian's packages (ansible-core's own requirements)
  ansible-doc       ansible-doc on every documented plugin, text and JSON;
                    anything on stderr fails it

A tests/sanity/ignore-<ansible version>.txt in the collection is honoured as
ansible-test honours it: "path test" or "path test:code" a line.

Usage: sanity.py COLLECTION, the collection's directory at
<root>/ansible_collections/<namespace>/<name>. Prints one line per check and
what failed; exits 1 when a check failed.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

import ansible
import ansible_test
import yaml

ANSIBLE_TEST = os.path.dirname(os.path.abspath(ansible_test.__file__))
CONTROLLER = os.path.join(ANSIBLE_TEST, '_util', 'controller', 'sanity')
TARGET = os.path.join(ANSIBLE_TEST, '_util', 'target', 'sanity')
TOOLS = os.path.join(ANSIBLE_TEST, '_util', 'controller', 'tools')
PYTHON = sys.executable

# ansible-test's plugin folders of a collection (plugins/<type>).
PLUGIN_TYPES = ('action', 'become', 'cache', 'callback', 'cliconf', 'connection', 'doc_fragments',
                'filter', 'httpapi', 'inventory', 'lookup', 'module_utils', 'modules', 'netconf',
                'shell', 'strategy', 'terminal', 'test', 'vars', 'plugin_utils', 'sub_plugins')
# The plugin types ansible-doc and validate-modules document.
DOCUMENTED = ('become', 'cache', 'callback', 'cliconf', 'connection', 'filter', 'httpapi',
              'inventory', 'lookup', 'modules', 'netconf', 'shell', 'strategy', 'test', 'vars')


class Sanity:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        parts = self.root.split(os.sep)
        if len(parts) < 4 or parts[-3] != 'ansible_collections':
            sys.exit('sanity: %s is not at <root>/ansible_collections/<namespace>/<name>' % root)
        self.collections = os.sep.join(parts[:-3])
        self.name = '%s.%s' % (parts[-2], parts[-1])
        self.version = self._version()
        self.scratch = tempfile.mkdtemp(prefix='tammig-sanity-')
        self.files = sorted(self._files())
        self.failed = []
        self.ignored = self._ignores()

    def _version(self):
        """The collection's version: from MANIFEST.json once installed, else galaxy.yml."""
        manifest = os.path.join(self.root, 'MANIFEST.json')
        if os.path.exists(manifest):
            with open(manifest, encoding='utf-8') as f:
                return str(json.load(f)['collection_info']['version'])
        with open(os.path.join(self.root, 'galaxy.yml'), encoding='utf-8') as f:
            return str(yaml.safe_load(f)['version'])

    def _files(self):
        for top, dirs, names in os.walk(self.root):
            rel_top = os.path.relpath(top, self.root)
            dirs[:] = sorted(d for d in dirs if os.path.normpath(os.path.join(rel_top, d)) != 'tests/output'
                             and d != '__pycache__')
            for name in names:
                yield os.path.normpath(os.path.join(rel_top, name))

    def _ignores(self):
        version = '.'.join(ansible.__version__.split('.')[:2])
        path = os.path.join(self.root, 'tests', 'sanity', 'ignore-%s.txt' % version)
        ignored = set()
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                for line in f:
                    line = line.split('#', 1)[0].strip()
                    if line:
                        file_path, test = line.split(None, 1)
                        ignored.add((file_path, test.strip()))
        return ignored

    def below(self, *folders):
        return [f for f in self.files if any(f.startswith(d.rstrip('/') + '/') for d in folders)]

    def python_files(self):
        return [f for f in self.files if f.endswith('.py')]

    def environment(self, **extra):
        """What ansible-test's ansible_environment() gives a checker."""
        python_path = os.path.join(self.scratch, 'python-path')
        if not os.path.exists(python_path):
            # Only ansible itself, not the rest of the system's packages.
            os.makedirs(python_path)
            os.symlink(os.path.dirname(os.path.abspath(ansible.__file__)),
                       os.path.join(python_path, 'ansible'))
        env = dict(
            LC_ALL='C.UTF-8', PATH=os.environ.get('PATH', os.defpath),
            HOME=os.path.join(self.scratch, 'home'),
            ANSIBLE_FORCE_COLOR='false', ANSIBLE_FORCE_HANDLERS='true',
            ANSIBLE_INVENTORY='/dev/null', ANSIBLE_DEPRECATION_WARNINGS='false',
            ANSIBLE_HOST_KEY_CHECKING='false', ANSIBLE_RETRY_FILES_ENABLED='false',
            ANSIBLE_CONFIG=os.path.join(ANSIBLE_TEST, '_data', 'ansible.cfg'),
            ANSIBLE_LIBRARY='/dev/null', ANSIBLE_DEVEL_WARNING='false', PAGER='/bin/cat',
            ANSIBLE_COLLECTIONS_PATH=self.collections, PYTHONPATH=python_path,
        )
        env.update(extra)
        return env

    def run(self, cmd, env=None, data=None):
        proc = subprocess.run(cmd, cwd=self.root, env=env or self.environment(), input=data,
                              capture_output=True, text=True, check=False)
        return proc.returncode, proc.stdout, proc.stderr

    def report(self, test, problems, broken=None):
        """problems: (path, line, column, code, message); broken: the checker itself failed."""
        if broken:
            print('sanity: %s: FAILED: the checker failed: %s' % (test, broken.strip()))
            self.failed.append(test)
            return
        kept = [p for p in problems if (p[0], test) not in self.ignored
                and (p[0], '%s:%s' % (test, p[3])) not in self.ignored]
        if not kept:
            print('sanity: %s: ok' % test)
            return
        self.failed.append(test)
        print('sanity: %s: FAILED' % test)
        for path, line, column, code, message in kept:
            print('  %s:%s:%s: %s: %s' % (path, line, column, code, message))

    # The checkers, in ansible-test's order.

    def ansible_doc(self):
        names = {}
        for plugin_type in DOCUMENTED:
            for path in self.below('plugins/' + plugin_type):
                base = os.path.basename(path)
                if base.endswith('.py') and base != '__init__.py':
                    doc_type = 'module' if plugin_type == 'modules' else plugin_type
                    names.setdefault(doc_type, []).append(
                        '%s.%s' % (self.name, os.path.splitext(base)[0]))
        for doc_type, plugins in sorted(names.items()):
            for form in ([], ['--json']):
                status, _out, err = self.run(['ansible-doc', '-t', doc_type] + form + sorted(plugins))
                err = re.sub(r'\[WARNING]: [^ ]+ [^ ]+ has been removed\n', '', err).strip()
                if status or err:
                    return self.report('ansible-doc', [], '%s exited with %d: %s'
                                       % (' '.join(['ansible-doc', '-t', doc_type] + form), status, err))
        self.report('ansible-doc', [])

    def import_(self):
        problems = []
        module_paths = self.below('plugins/modules', 'plugins/module_utils')
        plugin_paths = [p for p in self.below('plugins') if p not in module_paths]
        for kind, paths in (('module', module_paths), ('plugin', plugin_paths)):
            paths = [p for p in paths if p.endswith('.py')]
            if not paths:
                continue
            # Modules run with the standard library and ansible alone, as on a
            # managed host; plugins run on the controller, beside ansible's
            # own requirements.
            venv = os.path.join(self.scratch, 'import-' + kind)
            venv_cmd = [PYTHON, '-m', 'venv', '--without-pip']
            if kind == 'plugin':
                venv_cmd.append('--system-site-packages')
            subprocess.run(venv_cmd + [venv], check=True)
            temp = os.path.join(self.scratch, 'import-temp')
            os.makedirs(temp, exist_ok=True)
            env = self.environment(
                SANITY_TEMP_PATH=temp, SANITY_IMPORTER_TYPE=kind,
                SANITY_COLLECTION_FULL_NAME=self.name, SANITY_EXTERNAL_PYTHON=PYTHON,
                SANITY_YAML_TO_JSON=os.path.join(TOOLS, 'yaml_to_json.py'),
                ANSIBLE_CONTROLLER_MIN_PYTHON_VERSION='3.9')
            status, out, err = self.run([os.path.join(venv, 'bin', 'python'),
                                         os.path.join(TARGET, 'import', 'importer.py')],
                                        env, '\n'.join(paths))
            if status == 0 and not out and not err:
                continue
            if status != 10 or err or not out:
                return self.report('import', [], 'importer.py (%s) exited with %d: %s%s'
                                   % (kind, status, out, err))
            for line in out.splitlines():
                m = re.match(r'^(?P<path>[^:]*):(?P<line>[0-9]+):(?P<column>[0-9]+): (?P<message>.*)$', line)
                if m:
                    problems.append((m['path'], m['line'], m['column'], 'import', m['message']))
        self.report('import', problems)

    def pep8(self):
        with open(os.path.join(CONTROLLER, 'pep8', 'current-ignore.txt'), encoding='utf-8') as f:
            ignore = sorted(line.strip() for line in f if line.strip() and not line.startswith('#'))
        paths = self.python_files()
        status, out, err = self.run([PYTHON, '-m', 'pycodestyle', '--max-line-length', '160',
                                     '--config', '/dev/null', '--ignore', ','.join(ignore)] + paths)
        if err:
            return self.report('pep8', [], err)
        problems = []
        for line in out.splitlines():
            m = re.match(r'^(?P<path>[^:]*):(?P<line>[0-9]+):(?P<column>[0-9]+): (?P<code>[WE][0-9]{3}) (?P<message>.*)$', line)
            if m:
                problems.append((m['path'], m['line'], m['column'], m['code'], m['message']))
        if status and not problems:
            return self.report('pep8', [], 'pycodestyle exited with %d: %s' % (status, out))
        self.report('pep8', problems)

    def pylint(self):
        plugin_dir = os.path.join(CONTROLLER, 'pylint', 'plugins')
        plugins = sorted(os.path.splitext(p)[0] for p in os.listdir(plugin_dir)
                         if p.endswith('.py') and p != '__init__.py')
        rcfile = os.path.join(CONTROLLER, 'pylint', 'config', 'collection.cfg')
        env = self.environment(PYLINTHOME=os.path.join(self.scratch, 'pylint'))
        env['PYTHONPATH'] += os.pathsep + plugin_dir + os.pathsep + self.collections
        env.update(('ANSIBLE_TEST_%s_PATH' % t.upper(), os.path.join(self.root, 'plugins', t) + os.sep)
                   for t in PLUGIN_TYPES)
        paths = self.python_files()
        modules = [p for p in paths if p.startswith('plugins/modules/')]
        module_utils = [p for p in paths if p.startswith('plugins/module_utils/')]
        rest = [p for p in paths if p not in modules and p not in module_utils]
        problems = []
        for context in (modules, module_utils, rest):
            if not context:
                continue
            cmd = [PYTHON, '-m', 'pylint', '--jobs', '0', '--reports', 'n', '--max-line-length', '160',
                   '--max-complexity', '20', '--rcfile', rcfile, '--output-format', 'json',
                   '--load-plugins', ','.join(sorted(plugins + ['pylint.extensions.mccabe']))]
            cmd += context + ['--collection-name', self.name, '--collection-version', self.version]
            status, out, err = self.run(cmd, env)
            if err or status >= 32:
                return self.report('pylint', [], 'pylint exited with %d: %s' % (status, err))
            for m in json.loads(out or '[]'):
                problems.append((m['path'], m['line'], m['column'], m['symbol'],
                                 m['message'].replace('\n', ' ')))
        self.report('pylint', problems)

    def runtime_metadata(self):
        paths = [p for p in self.files if p in ('meta/runtime.yml', 'meta/routing.yml')]
        status, out, err = self.run([PYTHON, os.path.join(CONTROLLER, 'code-smell', 'runtime-metadata.py')] + paths)
        if err or status:
            return self.report('runtime-metadata', [], 'exited with %d: %s%s' % (status, out, err))
        problems = []
        for line in out.splitlines():
            path, line_no, column, message = line.split(':', 3)
            problems.append((path, line_no, column, 'runtime-metadata', message.strip()))
        self.report('runtime-metadata', problems)

    def validate_modules(self):
        problems = []
        for plugin_type in DOCUMENTED:
            paths = [p for p in self.below('plugins/' + plugin_type)
                     if p.endswith('.py') and not p.endswith('/__init__.py')]
            if not paths:
                continue
            cmd = [PYTHON, os.path.join(CONTROLLER, 'validate-modules', 'validate.py'), '--format', 'json',
                   '--arg-spec', '--collection', os.path.join('ansible_collections', *self.name.split('.')),
                   '--collection-version', self.version]
            if plugin_type != 'modules':
                cmd += ['--plugin-type', plugin_type]
            status, out, err = self.run(cmd + paths)
            if err or status not in (0, 3):
                return self.report('validate-modules', [], 'exited with %d: %s%s' % (status, out, err))
            for path, found in json.loads(out).items():
                for item in found['errors']:
                    problems.append((path, item.get('line', 0), item.get('column', 0), item['code'], item['msg']))
        self.report('validate-modules', problems)

    def yamllint(self):
        paths = [p for p in self.files if os.path.splitext(p)[1] in ('.yml', '.yaml')]
        # The documentation embedded in plugins too, module_utils aside.
        paths += [p for p in self.below('plugins') if p.endswith('.py') and not p.endswith('/__init__.py')
                  and not p.startswith('plugins/module_utils/')]
        status, out, err = self.run([PYTHON, os.path.join(CONTROLLER, 'yamllint', 'yamllinter.py')],
                                    data='\n'.join(paths))
        if err or status:
            return self.report('yamllint', [], 'exited with %d: %s' % (status, err))
        problems = [(m['path'], m['line'], m['column'], m['code'], m['message'])
                    for m in json.loads(out)['messages']]
        self.report('yamllint', problems)


def versions():
    """The tools' versions, which are Debian's (see scripts/deps.sh)."""
    import pycodestyle  # pylint: disable=import-outside-toplevel
    import pylint  # pylint: disable=import-outside-toplevel
    import voluptuous  # pylint: disable=import-outside-toplevel
    import yamllint  # pylint: disable=import-outside-toplevel
    return 'ansible-core %s, pylint %s, pycodestyle %s, yamllint %s, voluptuous %s, Python %s' % (
        ansible.__version__, pylint.__version__, pycodestyle.__version__, yamllint.__version__,
        voluptuous.__version__, '.'.join(map(str, sys.version_info[:3])))


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: sanity.py COLLECTION')
    sanity = Sanity(sys.argv[1])
    print('sanity: %s %s with %s' % (sanity.name, sanity.version, versions()))
    try:
        for check in (sanity.ansible_doc, sanity.import_, sanity.pep8, sanity.pylint,
                      sanity.runtime_metadata, sanity.validate_modules, sanity.yamllint):
            check()
    finally:
        subprocess.run(['rm', '-rf', sanity.scratch], check=False)
    if sanity.failed:
        print('sanity: failed: %s' % ', '.join(sanity.failed))
        sys.exit(1)


if __name__ == '__main__':
    main()
