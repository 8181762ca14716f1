import { describe, expect, it } from 'vitest';
import { describeError, errorTextFromAnswer, networkErrorText } from './errors';

describe('errorTextFromAnswer', () => {
  it.each([
    // The server's own texts are shown exactly, line breaks included.
    [400, 'Bad Request', '{"error":"EOF"}', 'EOF'],
    [
      400,
      'Bad Request',
      '{"error":"Key: \'CreateClusterRequest.Name\' Error:Field validation for \'Name\' failed on the \'required\' tag"}',
      "Key: 'CreateClusterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag",
    ],
    [
      500,
      'Internal Server Error',
      '{"error":"failed to create cluster: Error 1062 (23000): Duplicate entry \'web\' for key \'uni_clusters_name\'"}',
      "failed to create cluster: Error 1062 (23000): Duplicate entry 'web' for key 'uni_clusters_name'",
    ],
    [404, 'Not Found', '{"error":"line one\\nline two"}', 'line one\nline two'],
    [500, '', '{"error":"\\u003cb\\u003e"}', '<b>'],
    [200, 'OK', '{"message":"cluster updated"}', 'cluster updated'],
    // Anything else gets a generic description.
    [502, 'Bad Gateway', '<html><body><h1>502 Bad Gateway</h1></body></html>', 'HTTP 502 Bad Gateway: 502 Bad Gateway'],
    [500, 'Internal Server Error', '', 'HTTP 500 Internal Server Error'],
    [404, '', 'index.html not found', 'HTTP 404: index.html not found'],
    [500, '', '["error"]', 'HTTP 500: ["error"]'],
    [500, '', '{"error":42}', 'HTTP 500: {"error":42}'],
  ])('%i %s %s', (status, statusText, body, expected) => {
    expect(errorTextFromAnswer(status, statusText, body)).toBe(expected);
  });

  it('cuts long bodies', () => {
    const text = errorTextFromAnswer(500, '', 'x'.repeat(1000));
    expect(text.length).toBeLessThan(230);
    expect(text.endsWith('…')).toBe(true);
  });
});

describe('other errors', () => {
  it('describes unreachable servers and thrown values', () => {
    expect(networkErrorText(new TypeError('Failed to fetch'))).toBe('Cannot reach the server (Failed to fetch)');
    expect(networkErrorText(undefined)).toBe('Cannot reach the server');
    expect(describeError(new Error('boom'))).toBe('boom');
    expect(describeError('text')).toBe('text');
    expect(describeError(42)).toBe('Unexpected error');
  });
});
