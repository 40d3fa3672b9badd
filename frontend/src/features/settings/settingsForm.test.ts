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
  it.each([
    { name: 'unchanged form', loaded: stored, edit: {}, want: null },
    {
      name: 'three decimals',
      loaded: stored,
      edit: { exposureCapital: '1.234' },
      want: 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）',
    },
    {
      name: 'capital is checked before the engine rules',
      loaded: noProxyKey,
      edit: { exposureCapital: 'x', gptProxyBaseUrl: '' },
      want: 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）',
    },
    {
      name: 'local engine without a base URL',
      loaded: stored,
      edit: { gptProxyBaseUrl: '   ' },
      want: 'DOMAIN_ERROR: gptProxyBaseUrl 为必填项（ocrEngine=local）',
    },
    { name: 'local engine with a stored proxy key and an empty field', loaded: stored, edit: { apiKeyGptProxy: '' }, want: null },
    {
      name: 'local engine without any proxy key',
      loaded: noProxyKey,
      edit: { apiKeyGptProxy: '  ' },
      want: 'DOMAIN_ERROR: 本地 OCR 必须配置 gpt-proxy API Key',
    },
    { name: 'local engine with a typed proxy key', loaded: noProxyKey, edit: { apiKeyGptProxy: 'sk-1' }, want: null },
    { name: 'cloud engine needs neither', loaded: noProxyKey, edit: { ocrEngine: 'cloud', gptProxyBaseUrl: '' }, want: null },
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

  it('sends changes in order, the capital as typed, keys trimmed even from a hidden section', () => {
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
      exposureCapital: ' 200 ',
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

  it('switching the engine is sent', () => {
    expect(buildSettingsPatch({ ...formFromSettings(stored), ocrEngine: 'cloud' }, stored)).toEqual({ ocrEngine: 'cloud' });
  });
});
