import { describe, expect, it } from 'vitest';
import type { SettingsView } from '../../ipc/types';
import { buildSettingsPatch, formFromSettings, isValidExposureCapital, validateSettings } from './settingsForm';

const stored: SettingsView = {
  defaultRate: '47',
  defaultBalance: '500000.00',
  ocrEngine: 'local',
  cloudApiKeyPresent: { baidu: false, 'claude-vision': false, 'gpt-proxy': true, 'qwen-vl': false },
  exposureCapital: '1000.00',
  gptProxyBaseUrl: 'https://proxy.test/v1',
  gptProxyModel: 'gpt-4o',
};

describe('isValidExposureCapital', () => {
  it.each([
    ['0', true],
    ['12.5', true],
    ['12.50', true],
    ['  7.25 ', true],
    ['12.505', false],
    ['-1', false],
    ['+1', false],
    ['1e3', false],
    ['abc', false],
    ['1.', false],
    ['.5', false],
    ['', false],
    ['   ', false],
  ])('%j → %s', (text, want) => {
    expect(isValidExposureCapital(text)).toBe(want);
  });
});

describe('validateSettings', () => {
  const noProxyKey: SettingsView = { ...stored, cloudApiKeyPresent: { ...stored.cloudApiKeyPresent, 'gpt-proxy': false } };
  // What a new install answers: the local engine with neither a base URL nor a proxy key.
  const defaults: SettingsView = {
    defaultRate: '47',
    defaultBalance: '500000.00',
    ocrEngine: 'local',
    cloudApiKeyPresent: { baidu: false, 'claude-vision': false, 'gpt-proxy': false, 'qwen-vl': false },
    exposureCapital: '0.00',
    gptProxyModel: 'gpt-4o',
  };
  const CAPITAL = 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）';
  const BASE_URL = 'DOMAIN_ERROR: gptProxyBaseUrl 为必填项（ocrEngine=local）';
  const PROXY_KEY = 'DOMAIN_ERROR: 本地 OCR 必须配置 gpt-proxy API Key';
  it.each([
    { name: 'unchanged form', loaded: stored, edit: {}, want: null },
    { name: 'three decimals', loaded: stored, edit: { exposureCapital: '1.234' }, want: CAPITAL },
    { name: 'capital is checked before the engine rules', loaded: noProxyKey, edit: { exposureCapital: 'x', gptProxyBaseUrl: '' }, want: CAPITAL },
    { name: 'capital with surrounding spaces', loaded: defaults, edit: { exposureCapital: ' 12.5 ' }, want: null },

    // With the defaults, changes that leave the engine alone save.
    { name: 'defaults, unchanged', loaded: defaults, edit: {}, want: null },
    { name: 'defaults, another rate', loaded: defaults, edit: { defaultRate: '45' }, want: null },
    { name: 'defaults, another capital', loaded: defaults, edit: { exposureCapital: '2000' }, want: null },
    { name: 'defaults, a base URL of spaces is no change', loaded: defaults, edit: { gptProxyBaseUrl: '   ', defaultRate: '45' }, want: null },
    { name: 'defaults, a cloud key typed in', loaded: defaults, edit: { apiKeyBaidu: 'bk' }, want: null },

    // A change to the local engine's set-up must leave it complete.
    { name: 'defaults, another model without a base URL', loaded: defaults, edit: { gptProxyModel: 'gpt-4o-mini' }, want: BASE_URL },
    { name: 'defaults, a proxy key without a base URL', loaded: defaults, edit: { apiKeyGptProxy: 'sk-1' }, want: BASE_URL },
    { name: 'defaults, a base URL without a proxy key', loaded: defaults, edit: { gptProxyBaseUrl: 'https://p.test/v1' }, want: PROXY_KEY },
    {
      name: 'defaults, a base URL and a proxy key',
      loaded: defaults,
      edit: { gptProxyBaseUrl: 'https://p.test/v1', apiKeyGptProxy: ' sk-1 ' },
      want: null,
    },
    { name: 'a stored base URL emptied', loaded: stored, edit: { gptProxyBaseUrl: '   ' }, want: BASE_URL },
    { name: 'a stored proxy key and an empty key field', loaded: stored, edit: { gptProxyModel: 'gpt-4.1' }, want: null },
    { name: 'no proxy key, the base URL changed', loaded: noProxyKey, edit: { gptProxyBaseUrl: 'https://o.test/v1' }, want: PROXY_KEY },
    { name: 'no proxy key, only the rate changed', loaded: noProxyKey, edit: { defaultRate: '45' }, want: null },
    {
      name: 'switching to the local engine',
      loaded: { ...defaults, ocrEngine: 'cloud' },
      edit: { ocrEngine: 'local' },
      want: BASE_URL,
    },
    { name: 'switching to the cloud engine needs neither', loaded: noProxyKey, edit: { ocrEngine: 'cloud', gptProxyBaseUrl: '' }, want: null },
  ])('$name', ({ loaded, edit, want }) => {
    expect(validateSettings({ ...formFromSettings(loaded), ...edit }, loaded)).toBe(want);
  });
});

describe('buildSettingsPatch', () => {
  it('an unchanged form gives an empty patch', () => {
    expect(buildSettingsPatch(formFromSettings(stored), stored)).toEqual({});
  });

  it('defaults stand in for values the core left out', () => {
    const bare: SettingsView = { defaultRate: '47', defaultBalance: '500000.00', ocrEngine: 'cloud' };
    const form = formFromSettings(bare);
    expect(form).toMatchObject({ exposureCapital: '0.00', cloudOcrProvider: 'qwen-vl', gptProxyModel: 'gpt-4o', gptProxyBaseUrl: '' });
    expect(buildSettingsPatch(form, bare)).toEqual({});
  });

  it('sends changes in order, trimmed, keys even from a hidden section', () => {
    const form = {
      ...formFromSettings(stored),
      defaultRate: '45',
      exposureCapital: ' 200 ',
      cloudOcrProvider: 'baidu',
      apiKeyQwenVl: '  qk ',
      apiKeyGptProxy: 'pk',
      gptProxyBaseUrl: ' https://other.test/v1 ',
      gptProxyModel: ' gpt-4o ',
      defaultBalance: '1.00',
    };
    const patch = buildSettingsPatch(form, stored);
    expect(patch).toEqual({
      defaultRate: '45',
      exposureCapital: '200',
      cloudOcrProvider: 'baidu',
      cloudApiKeyQwenVl: 'qk',
      cloudApiKeyGptProxy: 'pk',
      gptProxyBaseUrl: 'https://other.test/v1',
    });
    expect(Object.keys(patch)).toEqual([
      'defaultRate',
      'exposureCapital',
      'cloudOcrProvider',
      'cloudApiKeyQwenVl',
      'cloudApiKeyGptProxy',
      'gptProxyBaseUrl',
    ]);
  });

  it.each([
    ['surrounding spaces go', ' 12.5 ', { exposureCapital: '12.5' }],
    ['the stored capital with spaces is no change', ' 1000.00 ', {}],
  ])('capital: %s', (_name, exposureCapital, want) => {
    expect(buildSettingsPatch({ ...formFromSettings(stored), exposureCapital }, stored)).toEqual(want);
  });

  it('switching the engine is sent', () => {
    expect(buildSettingsPatch({ ...formFromSettings(stored), ocrEngine: 'cloud' }, stored)).toEqual({ ocrEngine: 'cloud' });
  });
});
