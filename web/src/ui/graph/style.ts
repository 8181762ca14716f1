// The look of the topology graph.

import type { StylesheetJson } from 'cytoscape';

export const COLORS = {
  process: '#2f6fdf',
  processBorder: '#1d4fa8',
  host: '#eef2f8',
  hostBorder: '#8796ad',
  bare: '#fff4e5',
  bareBorder: '#c26a00',
  link: '#5b6b82',
  address: '#c26a00',
  match: '#f2b705',
  selected: '#d6336c',
  added: '#2f9e44',
  removed: '#e03131',
};

/** `flat`: the drawing for large graphs, with straight edges. */
export function graphStyle(flat: boolean): StylesheetJson {
  return [
    {
      selector: 'node.process',
      style: {
        // Few properties: each one costs on every node when thousands are drawn.
        'background-color': COLORS.process,
        width: 18,
        height: 18,
        label: 'data(label)',
        'font-size': 10,
        'text-valign': 'bottom',
        'min-zoomed-font-size': 7,
      },
    },
    {
      selector: 'node.host',
      style: {
        shape: 'round-rectangle',
        'background-color': COLORS.host,
        'background-opacity': 0.9,
        'border-color': COLORS.hostBorder,
        'border-width': 1.5,
        label: 'data(label)',
        'font-size': 13,
        'font-weight': 'bold',
        'text-valign': 'top',
        'text-halign': 'center',
        'text-margin-y': -4,
        color: '#2b3a55',
        padding: '14px',
        'min-zoomed-font-size': 5,
        'min-width': '60px',
        'min-height': '30px',
      },
    },
    {
      selector: 'node.bare',
      style: {
        shape: 'diamond',
        width: 26,
        height: 26,
        'background-color': COLORS.bare,
        'border-color': COLORS.bareBorder,
        'border-width': 2,
        'border-style': 'dashed',
        label: 'data(label)',
        'font-size': 11,
        'text-valign': 'bottom',
        'text-margin-y': 3,
        color: '#7a4300',
        'min-zoomed-font-size': 6,
      },
    },
    {
      selector: 'edge',
      style: {
        width: 1.5,
        'line-color': COLORS.link,
        'target-arrow-color': COLORS.link,
        'target-arrow-shape': 'triangle',
        'curve-style': flat ? 'straight' : 'bezier',
      },
    },
    {
      selector: 'edge.both',
      style: { 'source-arrow-shape': 'triangle', 'source-arrow-color': COLORS.link },
    },
    {
      selector: 'edge.multi',
      style: {
        width: 3,
        label: 'data(label)',
        'font-size': 9,
        color: '#44506a',
        'text-background-color': '#ffffff',
        'text-background-opacity': 0.8,
        'text-background-padding': '1px',
        'min-zoomed-font-size': 8,
      },
    },
    {
      // Host map and name groups: as wide as the number of connections.
      selector: 'edge.grouped',
      style: { width: 'data(width)' },
    },
    {
      selector: 'edge.to-address',
      style: {
        'line-style': 'dashed',
        'line-dash-pattern': [6, 3],
        'line-color': COLORS.address,
        'target-arrow-color': COLORS.address,
        'target-arrow-shape': 'triangle-tee',
      },
    },
    // Changes since the previous answer.
    { selector: 'node.added', style: { 'border-color': COLORS.added, 'border-width': 4 } },
    { selector: 'node.removed', style: { 'border-color': COLORS.removed, 'border-width': 4, 'border-style': 'dashed', opacity: 0.6 } },
    { selector: 'edge.added', style: { 'line-color': COLORS.added, 'target-arrow-color': COLORS.added, 'source-arrow-color': COLORS.added, width: 3 } },
    {
      selector: 'edge.removed',
      style: { 'line-color': COLORS.removed, 'target-arrow-color': COLORS.removed, 'source-arrow-color': COLORS.removed, width: 3, 'line-style': 'dashed', opacity: 0.7 },
    },
    { selector: '.faded', style: { opacity: 0.15 } },
    // Removed by a refresh: fading out, no longer clickable.
    { selector: '.vanishing', style: { events: 'no' } },
    {
      selector: 'node.match',
      style: { 'border-color': COLORS.match, 'border-width': 4, 'z-index': 10 },
    },
    {
      selector: 'node:selected',
      style: { 'border-color': COLORS.selected, 'border-width': 4, 'overlay-opacity': 0 },
    },
    {
      selector: 'edge:selected',
      style: { 'line-color': COLORS.selected, 'target-arrow-color': COLORS.selected, 'source-arrow-color': COLORS.selected, width: 3, opacity: 1 },
    },
    {
      selector: 'edge.incident',
      style: { 'line-color': COLORS.selected, 'target-arrow-color': COLORS.selected, 'source-arrow-color': COLORS.selected, width: 2.5, opacity: 1 },
    },
  ];
}
