// Create or edit a cluster: name, description, hosts and the process rule.

import { createCluster, FORBIDDEN_TEXT, getCluster, isAbort, listClusters, updateCluster } from '../api/client';
import type { Cluster } from '../api/types';
import {
  buildCreateBody,
  buildUpdateBody,
  DESCRIPTION_MAX,
  DUPLICATE_NAME,
  emptyFormValues,
  formValuesFromCluster,
  isDuplicateNameError,
  NAME_MAX,
  parseHosts,
  type ClusterFormValues,
  type FieldErrors,
  type RuleRow,
} from '../lib/cluster-form';
import { describeError } from '../lib/errors';
import { paths } from '../routes';
import { errorBox, h, loading } from '../ui/dom';
import { setFlash } from '../ui/flash';
import type { PageContext } from '../ui/page';

type FieldName = keyof FieldErrors;

/** Pages of the cluster list read at most to find a name (100 clusters each). */
const NAME_SEARCH_PAGES = 50;

/** Whether a cluster other than `except` has this name. */
async function nameTaken(name: string, except: number, signal: AbortSignal): Promise<boolean> {
  for (let page = 1; page <= NAME_SEARCH_PAGES; page++) {
    const answer = await listClusters(page, 100, signal);
    const list = answer.data ?? [];
    if (list.some((c) => c.name === name && c.id !== except)) return true;
    if (list.length === 0 || page * 100 >= answer.total) return false;
  }
  return false;
}

export async function renderClusterForm(root: HTMLElement, ctx: PageContext): Promise<void> {
  const editing = ctx.params.id !== undefined;
  const id = editing ? Number(ctx.params.id) : 0;
  ctx.setTitle(editing ? `Edit cluster ${id}` : 'New cluster');
  const heading = h('h1', null, editing ? `Edit cluster ${id}` : 'New cluster');
  root.append(h('p', { class: 'crumbs' }, h('a', { href: paths.clusters() }, 'Clusters'), ' / '), heading);
  if (!ctx.mayChange) {
    // A viewer's role reads and scans only; the server would answer 403 anyway.
    root.append(errorBox(FORBIDDEN_TEXT, 'Not allowed'), h('p', null, h('a', { href: paths.clusters() }, 'Back to the clusters')));
    return;
  }

  let original: Cluster | undefined;
  let values: ClusterFormValues = emptyFormValues();
  if (editing) {
    const wait = loading('Loading the cluster…');
    root.append(wait);
    try {
      original = await getCluster(id, ctx.signal);
    } catch (err) {
      if (isAbort(err)) return;
      wait.replaceWith(errorBox(describeError(err), `Could not load cluster ${id}`));
      return;
    }
    wait.remove();
    values = formValuesFromCluster(original);
    heading.textContent = `Edit cluster “${original.name}”`;
    ctx.setTitle(`Edit ${original.name}`);
  }

  const fieldError: Record<FieldName, HTMLElement> = {
    name: h('p', { class: 'field-error', id: 'name-error' }),
    description: h('p', { class: 'field-error', id: 'description-error' }),
    hosts: h('p', { class: 'field-error', id: 'hosts-error' }),
    pids: h('p', { class: 'field-error', id: 'pids-error' }),
    rules: h('p', { class: 'field-error', id: 'rules-error' }),
  };

  const name = h('input', {
    id: 'name',
    name: 'name',
    type: 'text',
    required: true,
    maxlength: NAME_MAX,
    autocomplete: 'off',
    'aria-describedby': 'name-error',
  });
  name.value = values.name;
  const description = h('textarea', {
    id: 'description',
    name: 'description',
    rows: 2,
    maxlength: DESCRIPTION_MAX,
    'aria-describedby': 'description-error',
  });
  description.value = values.description;
  const hosts = h('textarea', {
    id: 'hosts',
    name: 'hosts',
    rows: 4,
    spellcheck: 'false',
    placeholder: '10.0.0.5\n10.0.0.6',
    'aria-describedby': 'hosts-help hosts-error hosts-warning',
  });
  hosts.value = values.hosts;
  const hostsWarning = h('p', { class: 'field-warning', id: 'hosts-warning' });
  const checkHosts = (): void => {
    hostsWarning.textContent = parseHosts(hosts.value).warning ?? '';
  };
  hosts.addEventListener('change', checkHosts);
  checkHosts();
  const pids = h('input', {
    id: 'pids',
    name: 'pids',
    type: 'text',
    inputmode: 'numeric',
    autocomplete: 'off',
    placeholder: '1234, 5678',
    'aria-describedby': 'pids-help pids-error',
  });
  pids.value = values.pids;

  const ruleRows = h('div', { class: 'rule-rows' });
  const addRuleRow = (row: RuleRow, focus = false): void => {
    const n = ruleRows.children.length + 1;
    const processName = h('input', { type: 'text', name: 'process_name', autocomplete: 'off', 'aria-label': `Process name of rule ${n}`, placeholder: 'process name, e.g. nginx' });
    processName.value = row.processName;
    const argKeyword = h('input', { type: 'text', name: 'arg_keyword', autocomplete: 'off', 'aria-label': `Argument keyword of rule ${n}`, placeholder: 'argument keyword (optional)' });
    argKeyword.value = row.argKeyword;
    const remove = h('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Remove rule ${n}` }, 'Remove');
    const line = h('div', { class: 'rule-row' }, processName, argKeyword, remove);
    remove.addEventListener('click', () => {
      line.remove();
      addButton.focus();
    });
    ruleRows.append(line);
    if (focus) processName.focus();
  };
  const addButton = h('button', { type: 'button', class: 'btn btn-small' }, 'Add command-line rule');
  addButton.addEventListener('click', () => addRuleRow({ processName: '', argKeyword: '' }, true));
  for (const row of values.rules) addRuleRow(row);

  const formError = h('div', { class: 'form-error', 'aria-live': 'assertive' });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, editing ? 'Save changes' : 'Create cluster');
  const cancelHref = editing ? paths.topology(id) : paths.clusters();

  const form = h(
    'form',
    { class: 'cluster-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'name' }, 'Name'), name, fieldError.name),
    h('div', { class: 'field' }, h('label', { for: 'description' }, 'Description'), description, fieldError.description),
    h(
      'div',
      { class: 'field' },
      h('label', { for: 'hosts' }, 'Hosts'),
      h('p', { class: 'help', id: 'hosts-help' }, 'One address per line, as the agents connect from it (for example 10.0.0.5). Host names are not resolved.'),
      hosts,
      fieldError.hosts,
      hostsWarning,
    ),
    h(
      'fieldset',
      { class: 'field' },
      h('legend', null, 'Process rule'),
      h('p', { class: 'help' }, 'The agents report the processes that match a process id or a command-line rule.'),
      h('label', { for: 'pids' }, 'Process ids'),
      h('p', { class: 'help', id: 'pids-help' }, 'Separated by commas or blanks.'),
      pids,
      fieldError.pids,
      h('p', { class: 'label' }, 'Command-line rules'),
      ruleRows,
      addButton,
      fieldError.rules,
    ),
    formError,
    h('div', { class: 'actions' }, submit, h('a', { class: 'btn', href: cancelHref }, 'Cancel')),
  );
  root.append(form);
  if (!editing) name.focus();

  const controls: Record<FieldName, HTMLElement> = { name, description, hosts, pids, rules: ruleRows };
  const showErrors = (errors: FieldErrors): void => {
    let first: HTMLElement | undefined;
    for (const key of Object.keys(fieldError) as FieldName[]) {
      const text = errors[key] ?? '';
      fieldError[key].textContent = text;
      if (key !== 'rules') controls[key].setAttribute('aria-invalid', text ? 'true' : 'false');
      if (text && !first) first = key === 'rules' ? (ruleRows.querySelector('input') ?? addButton) : controls[key];
    }
    first?.focus();
  };

  const readValues = (): ClusterFormValues => ({
    name: name.value,
    description: description.value,
    hosts: hosts.value,
    pids: pids.value,
    rules: [...ruleRows.querySelectorAll('.rule-row')].map((row) => {
      const inputs = row.querySelectorAll('input');
      return { processName: inputs[0].value, argKeyword: inputs[1].value };
    }),
  });

  // Leaving with changes that are not saved asks first.
  const initial = JSON.stringify(readValues());
  let saved = false;
  ctx.setLeaveGuard(() => !saved && JSON.stringify(readValues()) !== initial);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    formError.replaceChildren();
    checkHosts();
    const current = readValues();
    const parsed = original ? buildUpdateBody(original, current) : buildCreateBody(current);
    if (!parsed.ok) {
      showErrors(parsed.errors);
      return;
    }
    showErrors({});
    submit.disabled = true;
    form.setAttribute('aria-busy', 'true');
    try {
      if (original) {
        if (Object.keys(parsed.value).length === 0) {
          setFlash(`No changes to “${original.name}”.`);
        } else {
          const message = await updateCluster(id, parsed.value, ctx.signal);
          setFlash(`${message}: “${current.name.trim()}”.`, [{ href: paths.topology(id), text: 'Open its topology' }]);
        }
        saved = true;
        ctx.navigate(paths.clusters());
      } else {
        const created = await createCluster(parsed.value as Parameters<typeof createCluster>[0], ctx.signal);
        setFlash(`Cluster “${created.name}” created (id ${created.id}).`, [
          { href: paths.topology(created.id), text: 'Open its topology' },
        ]);
        saved = true;
        ctx.navigate(paths.clusters());
      }
    } catch (err) {
      if (isAbort(err)) return;
      const text = describeError(err);
      // A taken name is said on the name field. The create answer carries the
      // database's duplicate-key text; the update answer says only that it
      // failed, so the list is asked whether another cluster has the name.
      const newName = 'name' in parsed.value ? parsed.value.name : undefined;
      let duplicate = isDuplicateNameError(text);
      if (!duplicate && original && newName !== undefined && text.startsWith('failed to update cluster')) {
        duplicate = await nameTaken(newName, id, ctx.signal).catch(() => false);
      }
      if (ctx.signal.aborted) return;
      if (duplicate) {
        showErrors({ name: DUPLICATE_NAME });
      } else {
        formError.replaceChildren(errorBox(text, editing ? 'The cluster was not saved' : 'The cluster was not created'));
      }
      submit.disabled = false;
      form.removeAttribute('aria-busy');
      if (!duplicate) submit.focus();
    }
  });
}
